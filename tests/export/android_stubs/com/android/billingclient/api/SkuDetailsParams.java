package com.android.billingclient.api;

public class SkuDetailsParams {
    public static final class Builder {
        public Builder setSkusList(java.util.List<String> skus) { return this; }
        public Builder setType(String type) { return this; }
        public SkuDetailsParams build() { return null; }
    }
    public static Builder newBuilder() { return new Builder(); }
}
