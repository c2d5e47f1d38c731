package korvanapp;

// Test-only natives of the harness library (tests/android/harness/harness.cpp).
public class Harness {
    public static native void installLogSink();
    public static native String[] takeLog();
    public static native boolean makeSurface(int width, int height);
    public static native void destroySurface();
    public static native int readPixel(int x, int y);
    public static native void setAssetReadMode(int mode);
    public static native String readResource(String name);
    public static native boolean runLuaOutsideEntry(String chunk);
}
