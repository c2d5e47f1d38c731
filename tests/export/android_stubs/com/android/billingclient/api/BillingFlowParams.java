package com.android.billingclient.api;

public class BillingFlowParams {
    public static final class Builder {
        public Builder setSkuDetails(SkuDetails details) { return this; }
        public BillingFlowParams build() { return null; }
    }
    public static Builder newBuilder() { return new Builder(); }
}
