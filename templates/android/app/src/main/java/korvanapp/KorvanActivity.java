package korvanapp;

import android.app.Activity;
import android.media.AudioFormat;
import android.media.AudioManager;
import android.media.AudioTrack;
import android.opengl.GLSurfaceView;
import android.os.Bundle;
import android.util.Log;
import android.view.MotionEvent;

import java.util.Locale;

import javax.microedition.khronos.egl.EGLConfig;
import javax.microedition.khronos.opengles.GL10;

//BILLING import java.util.ArrayList;
//BILLING import java.util.Arrays;
//BILLING import java.util.HashMap;
//BILLING import java.util.List;
//BILLING import com.android.billingclient.api.AcknowledgePurchaseParams;
//BILLING import com.android.billingclient.api.BillingClient;
//BILLING import com.android.billingclient.api.BillingClientStateListener;
//BILLING import com.android.billingclient.api.BillingFlowParams;
//BILLING import com.android.billingclient.api.BillingResult;
//BILLING import com.android.billingclient.api.ConsumeParams;
//BILLING import com.android.billingclient.api.Purchase;
//BILLING import com.android.billingclient.api.PurchasesUpdatedListener;
//BILLING import com.android.billingclient.api.SkuDetails;
//BILLING import com.android.billingclient.api.SkuDetailsParams;

// The game's activity: it owns the GL surface, the audio track and the platform
// services, and drives the engine in libkorvan.so. Every engine call runs on the GL
// thread; answers from the store or the UI thread are queued onto it.
public class KorvanActivity extends Activity {
    private static final String TAG = "korvan";
    private static final int SAMPLE_RATE = 44100;
    private static final int AUDIO_FLOATS = 1024;  // 512 stereo frames per fill

    // ---- the engine's entry points ----
    public static native void jniInit(android.content.res.AssetManager assets, String dataDir, String lang);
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
    public static native void jniSetGameServicesConnected(int connected);

    static {
        System.loadLibrary("korvan");
    }

    private static KorvanActivity activity;
    private static GLSurfaceView view;
    private static boolean engineInitialised = false;
    private static boolean adVisible = false;
    private static volatile boolean audioRunning = false;
    private static Thread audioThread;
//BILLING     private static BillingClient billing;
//BILLING     private static boolean billingReady = false;
//BILLING     private static final HashMap<String, SkuDetails> skus = new HashMap<String, SkuDetails>();
//BILLING     private static String lastPurchaseId = "";

    @Override
    protected void onCreate(Bundle state) {
        super.onCreate(state);
        activity = this;
        if (!engineInitialised) {
            // The engine appends file names to the data directory as it is.
            jniInit(getAssets(), getFilesDir().getAbsolutePath() + "/", Locale.getDefault().getLanguage());
            engineInitialised = true;
        }
        view = new GLSurfaceView(this);
        view.setEGLContextClientVersion(2);
        view.setRenderer(new GLSurfaceView.Renderer() {
            public void onSurfaceCreated(GL10 gl, EGLConfig config) { jniSurfaceCreated(); }
            public void onSurfaceChanged(GL10 gl, int width, int height) { jniResize(width, height); }
            public void onDrawFrame(GL10 gl) { jniStep(); }
        });
        setContentView(view);
//BILLING         startBilling();
    }

    @Override
    protected void onPause() {
        jniPause();
        stopAudio();
        view.onPause();
        super.onPause();
    }

    @Override
    protected void onResume() {
        super.onResume();
        view.onResume();
        startAudio();
        jniResume();
    }

    @Override
    protected void onDestroy() {
        view.queueEvent(() -> jniTeardown());
        super.onDestroy();
    }

    @Override
    public boolean onTouchEvent(MotionEvent e) {
        final int action = e.getActionMasked();
        final int index = e.getActionIndex();
        final int count = e.getPointerCount();
        final int[] ids = new int[count];
        final float[] xs = new float[count], ys = new float[count];
        for (int i = 0; i < count; i++) {
            ids[i] = e.getPointerId(i);
            xs[i] = e.getX(i);
            ys[i] = e.getY(i);
        }
        view.queueEvent(() -> {
            switch (action) {
            case MotionEvent.ACTION_DOWN:
            case MotionEvent.ACTION_POINTER_DOWN:
                jniTouchDown(ids[index], xs[index], ys[index]);
                break;
            case MotionEvent.ACTION_UP:
            case MotionEvent.ACTION_POINTER_UP:
            case MotionEvent.ACTION_CANCEL:
                jniTouchUp(ids[index], xs[index], ys[index]);
                break;
            case MotionEvent.ACTION_MOVE:
                for (int i = 0; i < count; i++) jniTouchMove(ids[i], xs[i], ys[i]);
                break;
            default:
                break;
            }
        });
        return true;
    }

    // ---- audio: the engine fills stereo floats on this thread ----

    private static void startAudio() {
        if (audioRunning) return;
        audioRunning = true;
        audioThread = new Thread(() -> {
            int min = AudioTrack.getMinBufferSize(SAMPLE_RATE, AudioFormat.CHANNEL_OUT_STEREO, AudioFormat.ENCODING_PCM_FLOAT);
            AudioTrack track = new AudioTrack(AudioManager.STREAM_MUSIC, SAMPLE_RATE, AudioFormat.CHANNEL_OUT_STEREO,
                                              AudioFormat.ENCODING_PCM_FLOAT, Math.max(min, AUDIO_FLOATS * 4),
                                              AudioTrack.MODE_STREAM);
            float[] buffer = new float[AUDIO_FLOATS];
            track.play();
            while (audioRunning) {
                jniFillAudioBuffer(buffer, buffer.length);
                track.write(buffer, 0, buffer.length, AudioTrack.WRITE_BLOCKING);
            }
            track.stop();
            track.release();
        });
        audioThread.start();
    }

    private static void stopAudio() {
        audioRunning = false;
        if (audioThread == null) return;
        try {
            audioThread.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        audioThread = null;
    }

    // ---- called by the engine, on the GL thread ----

    // Game services need the Play Games library, which this project does not link;
    // add it and connect here, then report the state with jniSetGameServicesConnected.
    public static void cppInitGoogleApiClient() {
        Log.d(TAG, "game services are not set up in this project");
        view.queueEvent(() -> jniSetGameServicesConnected(0));
    }

    public static void cppShowLeaderboard(String leaderboardId) {
        Log.d(TAG, "show leaderboard " + leaderboardId);
    }

    public static void cppSubmitLeaderboardScore(String leaderboardId, long score) {
        Log.d(TAG, "submit score " + score + " to " + leaderboardId);
    }

    public static void cppSubmitAchievement(String achievementId) {
        Log.d(TAG, "submit achievement " + achievementId);
    }

    // Banner ads need an ads library too; until one is added the banner stays hidden.
    public static void cppInitAds(String unitId) {
        Log.d(TAG, "banner ad unit " + unitId);
    }

    public static void cppSetAdVisible(int visible) {
        adVisible = visible != 0;
    }

    public static int cppIsAdVisible() {
        return adVisible ? 1 : 0;
    }

    public static void cppRefreshAd() {
    }

    public static int cppGetAdHeight() {
        return 0;
    }

    public static void cppGetProducts(final String[] ids) {
//BILLING         if (billingReady) {
//BILLING             queryProducts(ids);
//BILLING             return;
//BILLING         }
        view.queueEvent(() -> jniIAPProductsRetrieved(false, new String[0], new String[0]));
    }

    public static void cppPurchaseProduct(final String productId) {
//BILLING         if (billingReady) {
//BILLING             activity.runOnUiThread(() -> purchase(productId));
//BILLING             return;
//BILLING         }
        reportTransaction(productId, "failed");
    }

    public static void cppRestorePurchases() {
//BILLING         if (billingReady) {
//BILLING             restorePurchases();
//BILLING             return;
//BILLING         }
        view.queueEvent(() -> jniIAPRestoreFinished(false));
    }

    // The game's transaction callback answers each update; the activity leaves the
    // purchase alone on 0 and consumes it otherwise.
    private static void reportTransaction(final String productId, final String status) {
        view.queueEvent(() -> jniIAPTransactionUpdated(productId, status));
    }

    // ---- in-app purchases ----

//BILLING     private void startBilling() {
//BILLING         billing = BillingClient.newBuilder(this).enablePendingPurchases().setListener(new PurchasesUpdatedListener() {
//BILLING             public void onPurchasesUpdated(BillingResult result, List<Purchase> purchases) {
//BILLING                 int code = result.getResponseCode();
//BILLING                 if (code == BillingClient.BillingResponseCode.OK && purchases != null) {
//BILLING                     for (Purchase p : purchases) handlePurchase(p, "purchased");
//BILLING                 } else if (code == BillingClient.BillingResponseCode.USER_CANCELED) {
//BILLING                     reportTransaction(lastPurchaseId, "cancelled");
//BILLING                 } else {
//BILLING                     reportTransaction(lastPurchaseId, "failed");
//BILLING                 }
//BILLING             }
//BILLING         }).build();
//BILLING         billing.startConnection(new BillingClientStateListener() {
//BILLING             public void onBillingSetupFinished(BillingResult result) {
//BILLING                 billingReady = result.getResponseCode() == BillingClient.BillingResponseCode.OK;
//BILLING             }
//BILLING             public void onBillingServiceDisconnected() {
//BILLING                 billingReady = false;
//BILLING             }
//BILLING         });
//BILLING     }
//BILLING
//BILLING     private static void queryProducts(String[] ids) {
//BILLING         SkuDetailsParams params = SkuDetailsParams.newBuilder().setSkusList(Arrays.asList(ids))
//BILLING                                                   .setType(BillingClient.SkuType.INAPP).build();
//BILLING         billing.querySkuDetailsAsync(params, (result, list) -> {
//BILLING             final boolean ok = result.getResponseCode() == BillingClient.BillingResponseCode.OK && list != null;
//BILLING             final List<String> found = new ArrayList<String>(), prices = new ArrayList<String>();
//BILLING             if (ok) {
//BILLING                 for (SkuDetails d : list) {
//BILLING                     skus.put(d.getSku(), d);
//BILLING                     found.add(d.getSku());
//BILLING                     prices.add(d.getPrice());
//BILLING                 }
//BILLING             }
//BILLING             view.queueEvent(() -> jniIAPProductsRetrieved(ok, found.toArray(new String[0]), prices.toArray(new String[0])));
//BILLING         });
//BILLING     }
//BILLING
//BILLING     private static void purchase(String productId) {
//BILLING         SkuDetails d = skus.get(productId);
//BILLING         if (d == null) {
//BILLING             reportTransaction(productId, "failed");
//BILLING             return;
//BILLING         }
//BILLING         lastPurchaseId = productId;
//BILLING         billing.launchBillingFlow(activity, BillingFlowParams.newBuilder().setSkuDetails(d).build());
//BILLING     }
//BILLING
//BILLING     private static void restorePurchases() {
//BILLING         Purchase.PurchasesResult r = billing.queryPurchases(BillingClient.SkuType.INAPP);
//BILLING         final boolean ok = r.getResponseCode() == BillingClient.BillingResponseCode.OK;
//BILLING         if (ok && r.getPurchasesList() != null)
//BILLING             for (Purchase p : r.getPurchasesList()) handlePurchase(p, "restored");
//BILLING         view.queueEvent(() -> jniIAPRestoreFinished(ok));
//BILLING     }
//BILLING
//BILLING     private static void handlePurchase(final Purchase p, final String status) {
//BILLING         if (p.getPurchaseState() == Purchase.PurchaseState.PENDING) {
//BILLING             reportTransaction(p.getSku(), "pending");
//BILLING             return;
//BILLING         }
//BILLING         view.queueEvent(() -> {
//BILLING             final boolean consume = jniIAPTransactionUpdated(p.getSku(), status) != 0;
//BILLING             activity.runOnUiThread(() -> finishPurchase(p, consume));
//BILLING         });
//BILLING     }
//BILLING
//BILLING     private static void finishPurchase(Purchase p, boolean consume) {
//BILLING         if (consume) {
//BILLING             billing.consumeAsync(ConsumeParams.newBuilder().setPurchaseToken(p.getPurchaseToken()).build(),
//BILLING                                  (result, token) -> {});
//BILLING         } else if (!p.isAcknowledged()) {
//BILLING             billing.acknowledgePurchase(
//BILLING                 AcknowledgePurchaseParams.newBuilder().setPurchaseToken(p.getPurchaseToken()).build(), result -> {});
//BILLING         }
//BILLING     }
}
