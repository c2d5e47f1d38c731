package com.android.billingclient.api;

public interface SkuDetailsResponseListener {
    void onSkuDetailsResponse(BillingResult result, java.util.List<SkuDetails> list);
}
