package varnu.zuq.media.tremaplayer.exceptions;

public class ZuqMediaException extends Exception {
    public ZuqMediaException() { super(); }
    public ZuqMediaException(String message) { super(message); }
}
