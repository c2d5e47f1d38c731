package android.media;

public final class AudioFormat {
    public static final int ENCODING_PCM_FLOAT = 4;
    public static final int CHANNEL_OUT_STEREO = 12;
}
