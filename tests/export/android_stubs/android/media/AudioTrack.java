package android.media;

public class AudioTrack {
    public static final int MODE_STREAM = 1;
    public static final int WRITE_BLOCKING = 0;
    public AudioTrack(int streamType, int sampleRate, int channels, int encoding, int bufferBytes, int mode) {}
    public static int getMinBufferSize(int sampleRate, int channels, int encoding) { return 0; }
    public void play() {}
    public void stop() {}
    public void release() {}
    public int write(float[] data, int offset, int size, int mode) { return 0; }
}
