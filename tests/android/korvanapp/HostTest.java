package korvanapp;

import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

// Drives the engine as the activity would, one scenario per JVM:
//   HostTest <scenario> <assets directory> <data directory>
// Exits 0 with "PASS <scenario>", or 1 naming the first failed check.
public class HostTest {
    static final int BLUE = 0x0000ffff, RED = 0xff0000ff, GREEN = 0x00ff00ff, YELLOW = 0xffff00ff;
    static List<String> log = new ArrayList<>();

    static void check(boolean ok, String what) {
        if (!ok) {
            System.out.println("FAIL: " + what);
            System.out.println("log: " + String.join("\n     ", log));
            System.exit(1);
        }
    }

    static void checkEq(Object got, Object want, String what) {
        check(want.equals(got), what + ": want <" + want + ">, got <" + got + ">");
    }

    static List<String> takeLog() {
        List<String> lines = Arrays.asList(Harness.takeLog());
        log.addAll(lines);
        return lines;
    }

    static List<String> matching(List<String> lines, String prefix) {
        List<String> r = new ArrayList<>();
        for (String l : lines)
            if (l.startsWith(prefix)) r.add(l);
        return r;
    }

    static void pause() {
        try {
            Thread.sleep(20);
        } catch (InterruptedException e) {
            throw new RuntimeException(e);
        }
    }

    static void step() {
        pause();
        KorvanActivity.jniStep();
    }

    static int centre() { return Harness.readPixel(240, 352); }

    static String hex(int rgba) { return String.format("%08x", rgba); }

    static void start(String assets, String data) {
        KorvanActivity.jniInit(new File(assets), data, "de");
        check(Harness.makeSurface(480, 705), "EGL surfaceless context");
        KorvanActivity.jniSurfaceCreated();
    }

    public static void main(String[] args) {
        System.loadLibrary("korvan");
        System.loadLibrary("ko_android_harness");
        Harness.installLogSink();
        String scenario = args[0], assets = args[1], data = args[2];
        switch (scenario) {
            case "frame": frame(assets, data); break;
            case "surface_change": surfaceChange(assets, data); break;
            case "failing_action": failingAction(assets, data); break;
            case "audio": audio(assets, data); break;
            case "track": track(assets, data); break;
            case "touches": touches(assets, data); break;
            case "purchases": purchases(assets, data); break;
            case "bridges": bridges(assets, data); break;
            case "missing_method": missingMethod(assets, data); break;
            case "resources": resources(assets, data); break;
            case "no_asset_manager": noAssetManager(); break;
            case "finalisers": finalisers(assets, data); break;
            default: check(false, "unknown scenario " + scenario);
        }
        KorvanActivity.jniTeardown();
        Harness.destroySurface();
        System.out.println("PASS " + scenario);
    }

    // Draw first, then step: an action's change shows one frame later.
    static void frame(String assets, String data) {
        start(assets, data);
        List<String> lines = takeLog();
        check(lines.contains("size 480x705"), "window size before jniResize");
        step();
        checkEq(hex(centre()), hex(RED), "centre after the first step (drawn before its actions)");
        checkEq(hex(Harness.readPixel(5, 5)), hex(BLUE), "corner: the clear colour");
        check(matching(takeLog(), "action 1 ").size() == 1, "the first step ran the action");
        step();
        checkEq(hex(centre()), hex(GREEN), "centre one frame after the action");
        KorvanActivity.jniResize(300, 200);
        step();
        // 300x200 letterboxes the 480x705 window to 137x200 pixels.
        check(takeLog().contains("action 3 size 137x200"), "the size from jniResize reaches the window");
    }

    // Every new surface starts the game again in a new Lua state.
    static void surfaceChange(String assets, String data) {
        start(assets, data);
        step();
        step();
        checkEq(hex(centre()), hex(GREEN), "green before the surface change");
        Harness.destroySurface();
        check(Harness.makeSurface(480, 705), "new EGL context");
        KorvanActivity.jniSurfaceCreated();
        List<String> lines = takeLog();
        checkEq(matching(lines, "main ran").size(), 2, "main ran twice");
        check(!lines.contains("main ran, marker true"), "the second run sees a fresh state");
        step();
        checkEq(hex(centre()), hex(RED), "the new game draws its first frame");
    }

    static void failingAction(String assets, String data) {
        start(assets, data);
        for (int i = 0; i < 6; i++) step();
        List<String> lines = takeLog();
        checkEq(matching(lines, "action ").size(), 3, "no action step after the failing one");
        check(String.join("\n", lines).contains("action fails on purpose"), "the error is logged");
        checkEq(hex(centre()), hex(BLUE), "frames are still drawn, now the blue error page");
    }

    static float[] sentinel(int n) {
        float[] a = new float[n];
        Arrays.fill(a, 7.5f);
        return a;
    }

    static int count(float[] a, float v) {
        int n = 0;
        for (float f : a)
            if (f == v) n++;
        return n;
    }

    static void audio(String assets, String data) {
        float[] a = sentinel(512);
        KorvanActivity.jniFillAudioBuffer(a, 512);
        checkEq(count(a, 7.5f), 512, "before jniInit the array is untouched");
        KorvanActivity.jniInit(new File(assets), data, "de");
        KorvanActivity.jniFillAudioBuffer(a, 512);
        checkEq(count(a, 7.5f), 512, "before the first engine the array is untouched");
        check(Harness.makeSurface(480, 705), "EGL context");
        KorvanActivity.jniSurfaceCreated();
        KorvanActivity.jniFillAudioBuffer(a, 512);
        checkEq(count(a, 0f), 512, "512 floats: 256 silent stereo frames");
        int[][] rows = {
            // array length, length asked, floats written
            {100, 512, 100},  // clamped to the array
            {64, 0, 0},
            {64, -4, 0},
            {9, 9, 9},        // odd: 4 frames, and the last float 0
            {1, 1, 1},
        };
        for (int[] r : rows) {
            float[] b = sentinel(r[0]);
            KorvanActivity.jniFillAudioBuffer(b, r[1]);
            checkEq(count(b, 0f), r[2], "fill of " + r[1] + " into " + r[0] + " floats");
        }
        KorvanActivity.jniPause();
        a = sentinel(512);
        KorvanActivity.jniFillAudioBuffer(a, 512);
        checkEq(count(a, 0f), 512, "paused: 512 zeros");
        KorvanActivity.jniResume();

        // An audio thread filling while the GL thread steps and changes surfaces.
        final boolean[] stop = {false};
        final int[] fills = {0};
        Thread t = new Thread(() -> {
            float[] buf = new float[256];
            int[] lengths = {256, 128, 255, 0};
            int i = 0;
            while (!stop[0]) {
                KorvanActivity.jniFillAudioBuffer(buf, lengths[i++ % lengths.length]);
                fills[0]++;
            }
        });
        t.start();
        for (int round = 0; round < 3; round++) {
            for (int i = 0; i < 5; i++) step();
            Harness.destroySurface();
            check(Harness.makeSurface(480, 705), "new EGL context");
            KorvanActivity.jniSurfaceCreated();
        }
        KorvanActivity.jniTeardown();
        KorvanActivity.jniSurfaceCreated();
        stop[0] = true;
        try {
            t.join();
        } catch (InterruptedException e) {
            throw new RuntimeException(e);
        }
        check(fills[0] > 0, "the audio thread ran");
        KorvanActivity.jniTeardown();
        a = sentinel(512);
        KorvanActivity.jniFillAudioBuffer(a, 512);
        checkEq(count(a, 7.5f), 512, "after teardown the array is untouched");
        takeLog();
        check(matching(log, "WARNING").isEmpty(), "no warnings while racing");
    }

    // The audio graph through the fill: a looping track of known frames comes out
    // sample for sample (channel c, frame f holds (c * 64 + f + 1) / 1000).
    static void track(String assets, String data) {
        start(assets, data);
        step();  // the sync hands the new track to the audio side
        float[] a = new float[512];
        KorvanActivity.jniFillAudioBuffer(a, 512);  // 256 frames, fading in
        check(a[511] != 0f, "the first block plays");
        KorvanActivity.jniFillAudioBuffer(a, 512);  // 256 = 4 loops: starts at frame 0 again
        int wrong = 0;
        for (int i = 0; i < 512; i++) {
            float want = ((i % 2) * 64 + (i / 2) % 64 + 1) / 1000f;
            if (a[i] != want) wrong++;
        }
        checkEq(wrong, 0, "samples that differ from the track's");
        KorvanActivity.jniTeardown();
    }

    static void touches(String assets, String data) {
        KorvanActivity.jniTouchDown(1, 10, 10);  // no engine yet
        start(assets, data);
        KorvanActivity.jniTouchDown(7, 100, 200);
        KorvanActivity.jniTouchMove(7, 110, 210);
        KorvanActivity.jniTouchDown(9, 300, 400);
        KorvanActivity.jniTouchUp(7, 120, 220);
        List<String> touches = matching(takeLog(), "touch ");
        checkEq(touches.size(), 4, "one line per touch with an engine");
        // Positions arrive in window coordinates; the ids and the force as given.
        String[] want = {"touch begin %s \\S+ \\S+ force 1 same window true", "touch move %s \\S+ \\S+ force 1 same window true",
                         "touch begin %s \\S+ \\S+ force 1 same window true", "touch end %s \\S+ \\S+ force 1 same window true"};
        String[] ids = {"0x0*7", "0x0*7", "0x0*9", "0x0*7"};
        for (int i = 0; i < 4; i++) {
            String re = String.format(want[i], "userdata: " + ids[i]);
            check(touches.get(i).matches(re), "touch " + i + ": <" + touches.get(i) + "> against " + re);
        }
    }

    static void purchases(String assets, String data) {
        start(assets, data);
        takeLog();
        checkEq(KorvanActivity.jniIAPTransactionUpdated("coins", "purchased"), 0, "no callback registered");
        check(String.join("\n", takeLog()).contains("no iap transaction callback registered!"), "its message is logged");
        // The shorter array counts; null elements are skipped.
        KorvanActivity.jniIAPProductsRetrieved(true, new String[] {"coins", null, "gems", "extra"},
                                               new String[] {"1,99 €", "0,99 €", "£ 2.50"});
        List<String> lines = takeLog();
        checkEq(matching(lines, "product "), Arrays.asList("product coins 1,99 €", "product gems £ 2.50"),
                "products with their local prices");
        checkEq(KorvanActivity.takeCalls(), Arrays.asList("cppPurchaseProduct(coins)"), "the purchase sends the id");
        checkEq(KorvanActivity.jniIAPTransactionUpdated("coins", "purchased"), 5 * 10 + 9, "the callback's integer");
        checkEq(KorvanActivity.jniIAPTransactionUpdated("gems", "text"), 0, "a non-number result");
        checkEq(KorvanActivity.jniIAPTransactionUpdated(null, null), 0, "null strings read as empty");
        check(takeLog().contains("transaction  "), "null strings reach the script as \"\"");
        KorvanActivity.jniIAPProductsRetrieved(false, null, null);
        KorvanActivity.jniIAPRestoreFinished(true);
        KorvanActivity.jniIAPRestoreFinished(false);
        checkEq(takeLog(), Arrays.asList("products nil", "restore true", "restore false"), "failure and restores");
    }

    static void bridges(String assets, String data) {
        start(assets, data);
        List<String> lines = takeLog();
        List<String> calls = KorvanActivity.takeCalls();
        List<String> expected = new ArrayList<>();
        for (String l : matching(lines, "expect ")) expected.add(l.substring(7));
        check(expected.size() > 0, "the script ran its rows");
        checkEq(calls, expected, "recorded calls");
        check(lines.contains("dirs [.] [" + data + "] platform android"), "base and data dirs");
        check(lines.contains("available false"), "game services start disconnected");
        check(lines.contains("visible true") && lines.contains("height 50"), "int results");
        checkEq(matching(lines, "raised "),
                Arrays.asList("raised true all product ids must be strings", "raised true expecting a table in position 1",
                              "raised true expecting a string unitid argument",
                              "raised true expecting a string in position 1",
                              "raised true " + matching(lines, "raised ").get(4).substring(12),
                              "raised true " + matching(lines, "raised ").get(5).substring(12)),
                "argument errors");
        check(matching(lines, "raised ").get(4).contains("argument"), "too few arguments: " + lines);
        check(lines.contains("can pay true"), "can_make_iap_payments");

        KorvanActivity.jniSetGameServicesConnected(1);
        KorvanActivity.throwFrom = "cppGetAdHeight";
        step();
        lines = takeLog();
        check(lines.contains("available true"), "google_play_available follows jniSetGameServicesConnected");
        checkEq(matching(lines, "height "), Arrays.asList("height 0", "height 0"), "a throwing method gives 0");
        checkEq(matching(lines, "WARNING: "), Arrays.asList("WARNING: KorvanActivity.cppGetAdHeight()I failed"),
                "logged once");
        KorvanActivity.throwFrom = null;
        KorvanActivity.takeCalls();

        // Outside an entry point there is no environment: logged, neutral value.
        check(Harness.runLuaOutsideEntry("ko.request_google_banner_ad(); assert(ko.get_banner_ad_height() == 0)"),
              "bridges outside an entry point");
        checkEq(KorvanActivity.takeCalls().size(), 0, "nothing reached the activity");
        check(String.join("\n", takeLog()).contains("WARNING: KorvanActivity.cppRefreshAd()V called outside an entry point"),
              "the stray call is logged");
    }

    static void missingMethod(String assets, String data) {
        start(assets, data);
        List<String> lines = takeLog();
        checkEq(matching(lines, "WARNING: "), Arrays.asList("WARNING: KorvanActivity.cppRefreshAd()V failed"),
                "the missing method is logged once");
        check(lines.contains("game goes on"), "the game goes on");
        checkEq(KorvanActivity.takeCalls(), Arrays.asList("cppInitAds(after)"), "later calls still work");
    }

    static void resources(String assets, String data) {
        start(assets, data);
        checkEq(Harness.readResource("data.txt"), "ok:twelve bytes", "a whole asset");
        checkEq(Harness.readResource("nope.txt"), "unable to open resource nope.txt", "missing asset");
        Harness.setAssetReadMode(1);
        checkEq(Harness.readResource("data.txt"), "unable to read all of data.txt in one go", "short read");
        Harness.setAssetReadMode(2);
        checkEq(Harness.readResource("data.txt"), "error reading resource data.txt", "failing read");
        Harness.setAssetReadMode(0);
    }

    // The engine's finaliser table (tests/core) on this host's engine, with its own types.
    static void finalisers(String assets, String data) {
        start(assets, data);
        String tests = new File(assets).getAbsoluteFile().getParentFile().getParentFile().getParent();
        String chunk = "dofile([[" + tests + "/support/testlib.lua]]) dofile([[" + tests + "/core/test_finalisers.lua]])"
                       + " local passed, failed = _run_tests()"
                       + " assert(failed == 0 and passed > 0, passed .. ' passed, ' .. failed .. ' failed')";
        check(Harness.runLuaOutsideEntry(chunk), "the finaliser table passes");
        takeLog();
    }

    static void noAssetManager() {
        KorvanActivity.jniInit(null, null, null);
        checkEq(Harness.readResource("main.lua"), "asset manager is null", "no asset manager");
        check(Harness.makeSurface(480, 705), "EGL context");
        KorvanActivity.jniSurfaceCreated();
        step();
        takeLog();
    }
}
