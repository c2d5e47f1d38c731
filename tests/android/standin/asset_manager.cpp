// Stand-in for the four asset-manager calls the host makes, over a directory: the
// Java object's toString() is the directory. ko_test_asset_read_mode makes reads
// short (1) or fail (2), as a damaged package would.
#include <android/asset_manager.h>
#include <android/asset_manager_jni.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Serves assets from plain files, so the host's reading code can run without a package.
// AAssetManager_fromJava turns the Java object into a directory, AAssetManager_open joins a file
// name to it, and reads go through stdio until AAsset_close. The read mode is shared by all open
// assets and applies from the next read.
struct AAssetManager {
    std::string dir;
};

struct AAsset {
    FILE *f;
    long length;
};

static int read_mode = 0;

extern "C" void ko_test_asset_read_mode(int mode) { read_mode = mode; }

AAssetManager *AAssetManager_fromJava(JNIEnv *env, jobject assetManager) {
    if (!assetManager) return nullptr;
    jclass cls = env->GetObjectClass(assetManager);
    jmethodID to_string = env->GetMethodID(cls, "toString", "()Ljava/lang/String;");
    env->DeleteLocalRef(cls);
    if (!to_string) {
        // A failed lookup leaves an exception pending, which would disturb later JNI calls.
        env->ExceptionClear();
        return nullptr;
    }
    jstring s = (jstring)env->CallObjectMethod(assetManager, to_string);
    if (env->ExceptionCheck() || !s) {
        env->ExceptionClear();
        return nullptr;
    }
    const char *chars = env->GetStringUTFChars(s, nullptr);
    AAssetManager *mgr = chars ? new AAssetManager{chars} : nullptr;
    if (chars) env->ReleaseStringUTFChars(s, chars);
    env->DeleteLocalRef(s);
    return mgr;
}

AAsset *AAssetManager_open(AAssetManager *mgr, const char *filename, int mode) {
    std::string path = mgr->dir + "/" + filename;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    // Seeking to the end measures the file; seeking back lets reads start at byte 0.
    fseek(f, 0, SEEK_END);
    long length = ftell(f);
    fseek(f, 0, SEEK_SET);
    return new AAsset{f, length};
}

off_t AAsset_getLength(AAsset *asset) { return (off_t)asset->length; }

int AAsset_read(AAsset *asset, void *buf, size_t count) {
    if (read_mode == 2) return -1;
    // A request for 10 bytes yields at most 5; a request for 1 yields 0, which looks like the end
    // of the file.
    if (read_mode == 1 && count > 0) count /= 2;
    return (int)fread(buf, 1, count, asset->f);
}

void AAsset_close(AAsset *asset) {
    fclose(asset->f);
    delete asset;
}
