package com.android.billingclient.api;

public class SkuDetails {
    public String getSku() { return null; }
    public String getPrice() { return null; }
}
