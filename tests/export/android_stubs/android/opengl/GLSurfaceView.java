package android.opengl;

public class GLSurfaceView extends android.view.View {
    public interface Renderer {
        void onSurfaceCreated(javax.microedition.khronos.opengles.GL10 gl, javax.microedition.khronos.egl.EGLConfig config);
        void onSurfaceChanged(javax.microedition.khronos.opengles.GL10 gl, int width, int height);
        void onDrawFrame(javax.microedition.khronos.opengles.GL10 gl);
    }
    public GLSurfaceView(android.content.Context context) { super(context); }
    public void setEGLContextClientVersion(int version) {}
    public void setRenderer(Renderer renderer) {}
    public void queueEvent(Runnable r) {}
    public void onPause() {}
    public void onResume() {}
}
