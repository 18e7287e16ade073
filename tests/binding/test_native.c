/*
 * The binding tests' JNI library: what a Java test needs of the stand-ins
 * and of the process that Java cannot reach itself. Class KxTestNative.
 */
#include <dirent.h>
#include <fcntl.h>
#include <jni.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <android/native_window.h>
#include <standin_log.h>
#include <standin_native_window.h>
#include <standin_opensles.h>

JNIEXPORT jint JNICALL Java_KxTestNative_openFile(JNIEnv *env, jclass clazz, jstring path)
{
    const char *chars = (*env)->GetStringUTFChars(env, path, NULL);
    if (!chars)
        return -1;
    int fd = open(chars, O_RDONLY | O_CLOEXEC);
    (*env)->ReleaseStringUTFChars(env, path, chars);
    return fd;
}

JNIEXPORT void JNICALL Java_KxTestNative_closeFd(JNIEnv *env, jclass clazz, jint fd)
{
    close(fd);
}

/* Descriptors of the process, but for those open on /proc and /sys: the
 * VM reads its own state there for moments at any time (the compiler
 * threads read the container's memory figures before each compile, often
 * enough on a loaded machine to be seen at every look), while nothing of
 * the system's opens such a file. The listing's own is one of them. */
JNIEXPORT jint JNICALL Java_KxTestNative_countFds(JNIEnv *env, jclass clazz)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int n = 0;
    struct dirent *entry;
    while ((entry = readdir(dir))) {
        if (entry->d_name[0] == '.')
            continue;
        char link[sizeof(entry->d_name) + 16];
        char target[256];
        snprintf(link, sizeof(link), "/proc/self/fd/%s", entry->d_name);
        const ssize_t len = readlink(link, target, sizeof(target) - 1);
        if (len < 0)
            continue;  /* closed meanwhile */
        target[len] = '\0';
        if (strncmp(target, "/proc/", 6) && strncmp(target, "/sys/", 5))
            n++;
    }
    closedir(dir);
    return n;
}

/* Descriptors open on the file at path: unlike the process-wide count, no
 * file the JVM opens for itself meanwhile changes it. */
JNIEXPORT jint JNICALL Java_KxTestNative_countFdsOf(JNIEnv *env, jclass clazz, jstring path)
{
    const char *chars = (*env)->GetStringUTFChars(env, path, NULL);
    if (!chars)
        return -1;
    struct stat want;
    int ok = stat(chars, &want) == 0;
    (*env)->ReleaseStringUTFChars(env, path, chars);
    DIR *dir = ok ? opendir("/proc/self/fd") : NULL;
    if (!dir)
        return -1;
    int n = 0;
    struct dirent *entry;
    while ((entry = readdir(dir))) {
        struct stat st;
        if (entry->d_name[0] != '.' && fstat(atoi(entry->d_name), &st) == 0 && st.st_dev == want.st_dev &&
            st.st_ino == want.st_ino)
            n++;
    }
    closedir(dir);
    return n;
}

JNIEXPORT void JNICALL Java_KxTestNative_slesFail(JNIEnv *env, jclass clazz, jstring call, jint result)
{
    const char *chars = (*env)->GetStringUTFChars(env, call, NULL);
    if (!chars)
        return;
    standin_sles_fail(chars, (SLresult)result);
    (*env)->ReleaseStringUTFChars(env, call, chars);
}

JNIEXPORT jlong JNICALL Java_KxTestNative_createWindow(JNIEnv *env, jclass clazz, jint width, jint height,
                                                       jint format)
{
    return (jlong)(intptr_t)standin_native_window_create(width, height, format);
}

JNIEXPORT void JNICALL Java_KxTestNative_releaseWindow(JNIEnv *env, jclass clazz, jlong window)
{
    ANativeWindow_release((ANativeWindow *)(intptr_t)window);
}

JNIEXPORT jlong JNICALL Java_KxTestNative_windowPosted(JNIEnv *env, jclass clazz, jlong window)
{
    return standin_native_window_posted((ANativeWindow *)(intptr_t)window);
}

/* The last posted frame: format, width, height and its centre pixel's four
   bytes (R, G, B, X for the 32-bit formats); null when none was posted. */
JNIEXPORT jintArray JNICALL Java_KxTestNative_windowLastFrame(JNIEnv *env, jclass clazz, jlong window)
{
    StandinWindowFrame frame;
    if (standin_native_window_last_frame((ANativeWindow *)(intptr_t)window, &frame) != 0)
        return NULL;
    jint out[7] = {frame.format, frame.width, frame.height, -1, -1, -1, -1};
    size_t at = ((size_t)(frame.height / 2) * frame.stride + frame.width / 2) * 4;
    if (at + 4 <= frame.size) {
        for (int i = 0; i < 4; i++)
            out[3 + i] = frame.bytes[at + i];
    }
    standin_native_window_frame_clear(&frame);
    jintArray array = (*env)->NewIntArray(env, 7);
    if (array)
        (*env)->SetIntArrayRegion(env, array, 0, 7, out);
    return array;
}

/* The Android log, from captureLog(true) on. */
static pthread_mutex_t g_log_mutex = PTHREAD_MUTEX_INITIALIZER;
static char **g_lines;
static size_t g_count, g_capacity;

static void log_sink(void *opaque, int prio, const char *tag, const char *text)
{
    size_t len = strlen(tag) + strlen(text) + 3;
    char *line = malloc(len);
    if (!line)
        return;
    strcpy(line, tag);
    strcat(line, ": ");
    strcat(line, text);
    pthread_mutex_lock(&g_log_mutex);
    if (g_count == g_capacity) {
        size_t capacity = g_capacity ? g_capacity * 2 : 256;
        char **lines = realloc(g_lines, capacity * sizeof(*lines));
        if (!lines) {
            pthread_mutex_unlock(&g_log_mutex);
            free(line);
            return;
        }
        g_lines = lines;
        g_capacity = capacity;
    }
    g_lines[g_count++] = line;
    pthread_mutex_unlock(&g_log_mutex);
}

JNIEXPORT void JNICALL Java_KxTestNative_captureLog(JNIEnv *env, jclass clazz, jboolean on)
{
    standin_log_set_sink(on ? log_sink : NULL, NULL);
}

/* The captured lines ("tag: text") since the last call, emptied. */
JNIEXPORT jobjectArray JNICALL Java_KxTestNative_takeLog(JNIEnv *env, jclass clazz)
{
    pthread_mutex_lock(&g_log_mutex);
    char **lines = g_lines;
    size_t count = g_count;
    g_lines = NULL;
    g_count = g_capacity = 0;
    pthread_mutex_unlock(&g_log_mutex);
    jclass string_class = (*env)->FindClass(env, "java/lang/String");
    jobjectArray array = string_class ? (*env)->NewObjectArray(env, (jsize)count, string_class, NULL) : NULL;
    for (size_t i = 0; i < count; i++) {
        if (array && !(*env)->ExceptionCheck(env)) {
            /* The log's text is not always modified UTF-8; keep ASCII. */
            for (char *c = lines[i]; *c; c++)
                if ((unsigned char)*c >= 0x80)
                    *c = '?';
            jstring str = (*env)->NewStringUTF(env, lines[i]);
            if (str) {
                (*env)->SetObjectArrayElement(env, array, (jsize)i, str);
                (*env)->DeleteLocalRef(env, str);
            }
        }
        free(lines[i]);
    }
    free(lines);
    return array;
}
