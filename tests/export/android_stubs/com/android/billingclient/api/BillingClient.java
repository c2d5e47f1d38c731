package com.android.billingclient.api;

public abstract class BillingClient {
    public interface BillingResponseCode {
        int OK = 0;
        int USER_CANCELED = 1;
    }
    public interface SkuType {
        String INAPP = "inapp";
    }
    public static final class Builder {
        public Builder setListener(PurchasesUpdatedListener listener) { return this; }
        public Builder enablePendingPurchases() { return this; }
        public BillingClient build() { return null; }
    }
    public static Builder newBuilder(android.content.Context context) { return new Builder(); }
    public abstract void startConnection(BillingClientStateListener listener);
    public abstract void querySkuDetailsAsync(SkuDetailsParams params, SkuDetailsResponseListener listener);
    public abstract BillingResult launchBillingFlow(android.app.Activity activity, BillingFlowParams params);
    public abstract Purchase.PurchasesResult queryPurchases(String skuType);
    public abstract void consumeAsync(ConsumeParams params, ConsumeResponseListener listener);
    public abstract void acknowledgePurchase(AcknowledgePurchaseParams params, AcknowledgePurchaseResponseListener listener);
}
