package korvanapp;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

// Stands in for the application's activity: the engine's entry points as the
// template declares them, and the static methods the engine calls, which record
// each call as "name(arguments)".
public class KorvanActivity {
    public static native void jniInit(Object assets, String dataDir, String lang);
    public static native void jniSurfaceCreated();
    public static native void jniResize(int width, int height);
    public static native void jniStep();
    public static native void jniTeardown();
    public static native void jniTouchDown(int id, float x, float y);
    public static native void jniTouchUp(int id, float x, float y);
    public static native void jniTouchMove(int id, float x, float y);
    public static native void jniIAPProductsRetrieved(boolean ok, String[] ids, String[] prices);
    public static native int jniIAPTransactionUpdated(String productId, String status);
    public static native void jniIAPRestoreFinished(boolean ok);
    public static native void jniFillAudioBuffer(float[] buffer, int length);
    public static native void jniPause();
    public static native void jniResume();
    public static native void jniSetGameServicesConnected(int flag);

    public static final List<String> calls = new ArrayList<>();
    // A method of this name throws instead of answering.
    public static String throwFrom = null;
    public static int adVisible = 1;
    public static int adHeight = 50;

    private static synchronized void record(String name, String args) {
        calls.add(name + "(" + args + ")");
        if (name.equals(throwFrom)) throw new IllegalStateException(name + " refused");
    }

    public static synchronized List<String> takeCalls() {
        List<String> r = new ArrayList<>(calls);
        calls.clear();
        return r;
    }

    public static void cppInitGoogleApiClient() { record("cppInitGoogleApiClient", ""); }
    public static void cppShowLeaderboard(String id) { record("cppShowLeaderboard", id); }
    public static void cppSubmitLeaderboardScore(String id, long score) {
        record("cppSubmitLeaderboardScore", id + "," + score);
    }
    public static void cppSubmitAchievement(String id) { record("cppSubmitAchievement", id); }
    public static void cppInitAds(String unitId) { record("cppInitAds", unitId); }
    public static void cppSetAdVisible(int visible) { record("cppSetAdVisible", "" + visible); }
    public static int cppIsAdVisible() {
        record("cppIsAdVisible", "");
        return adVisible;
    }
    // refresh ad
    public static void cppRefreshAd() {
        record("cppRefreshAd", "");
    }
    public static int cppGetAdHeight() {
        record("cppGetAdHeight", "");
        return adHeight;
    }
    public static void cppGetProducts(String[] ids) { record("cppGetProducts", Arrays.toString(ids)); }
    public static void cppPurchaseProduct(String id) { record("cppPurchaseProduct", id); }
    public static void cppRestorePurchases() { record("cppRestorePurchases", ""); }
}
