package varnu.zuq.media.tremaplayer.ffmpeg;

public class FFmpegApi {
    public static native String av_base64_encode(byte[] in);
}
