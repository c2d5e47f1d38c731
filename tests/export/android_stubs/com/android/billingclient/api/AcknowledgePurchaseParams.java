package com.android.billingclient.api;

public final class AcknowledgePurchaseParams {
    public static final class Builder {
        public Builder setPurchaseToken(String token) { return this; }
        public AcknowledgePurchaseParams build() { return null; }
    }
    public static Builder newBuilder() { return new Builder(); }
}
