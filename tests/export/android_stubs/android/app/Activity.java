package android.app;

public class Activity extends android.content.Context {
    protected void onCreate(android.os.Bundle state) {}
    protected void onPause() {}
    protected void onResume() {}
    protected void onDestroy() {}
    public boolean onTouchEvent(android.view.MotionEvent e) { return false; }
    public void setContentView(android.view.View view) {}
    public final void runOnUiThread(Runnable action) {}
}
