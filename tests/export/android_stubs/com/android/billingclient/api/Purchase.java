package com.android.billingclient.api;

public class Purchase {
    public interface PurchaseState {
        int PURCHASED = 1;
        int PENDING = 2;
    }
    public static class PurchasesResult {
        public int getResponseCode() { return 0; }
        public java.util.List<Purchase> getPurchasesList() { return null; }
    }
    public String getSku() { return null; }
    public String getPurchaseToken() { return null; }
    public int getPurchaseState() { return 0; }
    public boolean isAcknowledged() { return false; }
}
