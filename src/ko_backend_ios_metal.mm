// The iOS host's glue: UIKit, MetalKit, the audio unit, CoreMotion, StoreKit, GameKit
// and WebKit behind the two seams of ko_ios.h, and every platform callback forwarded
// to the core there, which holds all decisions.
//
// NOT COMPILED IN THIS TREE: there is no iOS SDK on the build machines, so the
// desktop build never compiles .mm files. Only the calls into Apple's frameworks
// below are untested; everything they feed is covered by tests/ios over recording
// fakes of both seams. The iOS project builds this file (ARC on) with KO_IOS=1 next
// to ko_ios.cpp, ko_ios_services.cpp, the engine and the Metal graphics layer.
#import <AVFoundation/AVFoundation.h>
#import <AudioToolbox/AudioToolbox.h>
#import <CoreMotion/CoreMotion.h>
#import <GameKit/GameKit.h>
#import <MetalKit/MetalKit.h>
#import <StoreKit/StoreKit.h>
#import <UIKit/UIKit.h>
#import <WebKit/WebKit.h>
#import <objc/runtime.h>
#include <mach/mach_time.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ko_ios.h"

@class KOAppDelegate;

static KOAppDelegate *app_delegate = nil;
static UIWindow *ui_window = nil;
static MTKView *mtk_view = nil;
static UIViewController *root_controller = nil;
static CMMotionManager *motion_manager = nil;
static NSUserDefaults *user_defaults = nil;
static NSUbiquitousKeyValueStore *icloud_store = nil;
static AudioComponent audio_component = nullptr;
static AudioUnit audio_unit = nullptr;
static id gamecenter_delegate = nil;
static GKGameCenterViewController *leaderboard_controller = nil;
static std::string preferred_localisation;
// Keeps the bytes kv_get hands back alive until the next call.
static NSData *last_kv_data = nil;

static void obtain_stores() {
    if (!user_defaults) user_defaults = [NSUserDefaults standardUserDefaults];
    if (!icloud_store) icloud_store = [NSUbiquitousKeyValueStore defaultStore];
}

static char *new_utf8(NSString *s) { return s ? strdup([s UTF8String]) : nullptr; }

// ---- the host seam ----

static uint64_t h_ticks(void *) { return mach_absolute_time(); }
static void h_timebase(void *, uint32_t *numer, uint32_t *denom) {
    mach_timebase_info_data_t info;
    mach_timebase_info(&info);
    *numer = info.numer;
    *denom = info.denom;
}
static char *h_bundle_path(void *) { return new_utf8([[NSBundle mainBundle] bundlePath]); }
static char *h_documents_path(void *) {
    NSArray *dirs = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, YES);
    return dirs.count ? new_utf8(dirs[0]) : nullptr;
}
static const char *h_localisation(void *) {
    NSArray *l = [[NSBundle mainBundle] preferredLocalizations];
    if (!l.count) return nullptr;
    preferred_localisation = [l[0] UTF8String];
    return preferred_localisation.c_str();
}

static OSStatus render_callback(void *, AudioUnitRenderActionFlags *, const AudioTimeStamp *, UInt32, UInt32,
                                AudioBufferList *io) {
    // Allocates nothing: the output unit hands one interleaved buffer in practice.
    ko_ios_audio_buffer bufs[8];
    int n = io->mNumberBuffers < 8 ? (int)io->mNumberBuffers : 8;
    for (int i = 0; i < n; i++) {
        bufs[i].data = io->mBuffers[i].mData;
        bufs[i].byte_size = io->mBuffers[i].mDataByteSize;
    }
    return (OSStatus)ios_audio_callback(bufs, n);
}

static void h_ambient(void *) { [[AVAudioSession sharedInstance] setCategory:AVAudioSessionCategoryAmbient error:nil]; }
static bool h_activate(void *) { return [[AVAudioSession sharedInstance] setActive:YES error:nil]; }
static bool h_find(void *) {
    AudioComponentDescription d = {kAudioUnitType_Output, kAudioUnitSubType_RemoteIO, kAudioUnitManufacturer_Apple,
                                   0, 0};
    audio_component = AudioComponentFindNext(nullptr, &d);
    return audio_component != nullptr;
}
static bool h_create(void *) { return AudioComponentInstanceNew(audio_component, &audio_unit) == noErr; }
static bool h_format(void *, const ko_ios_stream_format *f) {
    AudioStreamBasicDescription d;
    d.mSampleRate = f->sample_rate;
    d.mFormatID = f->format_id;
    d.mFormatFlags = f->format_flags;
    d.mBytesPerPacket = f->bytes_per_packet;
    d.mFramesPerPacket = f->frames_per_packet;
    d.mBytesPerFrame = f->bytes_per_frame;
    d.mChannelsPerFrame = f->channels_per_frame;
    d.mBitsPerChannel = f->bits_per_channel;
    d.mReserved = f->reserved;
    return AudioUnitSetProperty(audio_unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &d,
                                sizeof(d)) == noErr;
}
static bool h_callback(void *) {
    AURenderCallbackStruct cb = {render_callback, nullptr};
    return AudioUnitSetProperty(audio_unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb,
                                sizeof(cb)) == noErr;
}
static bool h_initialize(void *) { return AudioUnitInitialize(audio_unit) == noErr; }
static bool h_start(void *) { return AudioOutputUnitStart(audio_unit) == noErr; }

static bool h_supports_samples(void *, int n) { return [mtk_view.device supportsTextureSampleCount:(NSUInteger)n]; }
static void h_depth_stencil(void *, int format) { mtk_view.depthStencilPixelFormat = (MTLPixelFormat)format; }
static void h_sample_count(void *, int n) { mtk_view.sampleCount = (NSUInteger)n; }
static void h_drawable_size(void *, double *w, double *h) {
    *w = mtk_view.drawableSize.width;
    *h = mtk_view.drawableSize.height;
}
static double h_scale(void *) { return mtk_view.contentScaleFactor; }
static double h_bounds_height(void *) { return mtk_view.bounds.size.height; }
static bool h_safe_area(void *, double *l, double *r, double *b, double *t) {
    UIWindow *w = mtk_view.window;
    if (!w) return false;
    UIEdgeInsets in = w.safeAreaInsets;
    *l = in.left;
    *r = in.right;
    *b = in.bottom;
    *t = in.top;
    return true;
}
static bool h_is_pad(void *) {
    UIDevice *d = [UIDevice currentDevice];
    return [d respondsToSelector:@selector(userInterfaceIdiom)] && d.userInterfaceIdiom == UIUserInterfaceIdiomPad;
}
static bool h_presenting(void *) { return root_controller.presentedViewController != nil; }
static bool h_force_capable(void *) {
    return [mtk_view respondsToSelector:@selector(traitCollection)] &&
           [mtk_view.traitCollection respondsToSelector:@selector(forceTouchCapability)];
}
static int h_force_capability(void *) { return (int)mtk_view.traitCollection.forceTouchCapability; }
static void h_create_motion(void *) { motion_manager = [[CMMotionManager alloc] init]; }
static void h_release_motion(void *) { motion_manager = nil; }
static bool h_accel_available(void *) { return motion_manager.accelerometerAvailable; }
static bool h_accel_active(void *) { return motion_manager.accelerometerActive; }
static void h_start_accel(void *) { [motion_manager startAccelerometerUpdates]; }
static bool h_accel_data(void *, double *x, double *y, double *z) {
    CMAccelerometerData *d = motion_manager.accelerometerData;
    if (!d) return false;
    *x = d.acceleration.x;
    *y = d.acceleration.y;
    *z = d.acceleration.z;
    return true;
}
static void h_idle_timer(void *, bool disabled) { [UIApplication sharedApplication].idleTimerDisabled = disabled; }
static void h_animations(void *, bool enabled) { [UIView setAnimationsEnabled:enabled]; }
static void h_sync_stores(void *) {
    obtain_stores();
    [user_defaults synchronize];
    [icloud_store synchronize];
}

static const ko_ios_host ios_host = {
    nullptr,         h_ticks,         h_timebase,      h_bundle_path,   h_documents_path, h_localisation,
    h_ambient,       h_activate,      h_find,          h_create,        h_format,         h_callback,
    h_initialize,    h_start,         h_supports_samples, h_depth_stencil, h_sample_count, h_drawable_size,
    h_scale,         h_bounds_height, h_safe_area,     h_is_pad,        h_presenting,     h_force_capable,
    h_force_capability, h_create_motion, h_release_motion, h_accel_available, h_accel_active, h_start_accel,
    h_accel_data,    h_idle_timer,    h_animations,    h_sync_stores,
};

// ---- the classes ----

@interface KOWebViewDelegate : NSObject <WKNavigationDelegate>
@property(nonatomic) BOOL is_finished;
@property(nonatomic) BOOL was_error;
@end

@implementation KOWebViewDelegate
- (void)webView:(WKWebView *)webView didFinishNavigation:(WKNavigation *)navigation {
    self.is_finished = YES;
}
- (void)webView:(WKWebView *)webView didFailNavigation:(WKNavigation *)navigation withError:(NSError *)error {
    self.was_error = YES;
}
- (void)webView:(WKWebView *)webView
    didFailProvisionalNavigation:(WKNavigation *)navigation
                       withError:(NSError *)error {
    self.was_error = YES;
}
- (void)webView:(WKWebView *)webView
    decidePolicyForNavigationAction:(WKNavigationAction *)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))handler {
    const char *url = action.request.URL.absoluteString.UTF8String;
    bool link = action.navigationType == WKNavigationTypeLinkActivated;
    handler((WKNavigationActionPolicy)ko_ios_navigation_decision(url ? url : "", link));
}
@end

@interface GameCenterDelegate : NSObject <GKGameCenterControllerDelegate>
@end

@implementation GameCenterDelegate
- (void)gameCenterViewControllerDidFinish:(GKGameCenterViewController *)controller {
    ko_ios_leaderboard_finished();
}
@end

@interface GameCenterLeaderboardViewController : GKGameCenterViewController
@end
@implementation GameCenterLeaderboardViewController
@end

@interface GameCenterSubmitter : NSObject
+ (void)submitScore:(NSDictionary *)d;
+ (void)submitAchievement:(NSDictionary *)d;
@end

@implementation GameCenterSubmitter
// These run on their own threads and touch nothing but the dictionary and GameKit.
+ (void)submitScore:(NSDictionary *)d {
    @autoreleasepool {
        GKScore *score = [[GKScore alloc] initWithLeaderboardIdentifier:d[@"category"]];
        score.value = [d[@"score"] longLongValue];
        [GKScore reportScores:@[ score ]
            withCompletionHandler:^(NSError *error) {
              if (error) NSLog(@"Game Center Score Error: %@", [error localizedDescription]);
            }];
    }
}
+ (void)submitAchievement:(NSDictionary *)d {
    @autoreleasepool {
        GKAchievement *a = [[GKAchievement alloc] initWithIdentifier:d[@"achievement"]];
        a.percentComplete = 100.0;
        [GKAchievement reportAchievements:@[ a ]
                    withCompletionHandler:^(NSError *error) {
                      if (error) NSLog(@"Game Center Achievement Error: %@", [error localizedDescription]);
                    }];
    }
}
@end

@interface RetrieveIAPProductsDelegate : NSObject <SKProductsRequestDelegate>
@end

// Requests keep their delegate alive until they answer.
static NSMutableSet *pending_requests = nil;

@implementation RetrieveIAPProductsDelegate
- (void)productsRequestMain:(SKProductsResponse *)response {
    std::vector<ko_ios_product> products;
    for (SKProduct *p in response.products) products.push_back({(__bridge void *)p, p.productIdentifier.UTF8String});
    ko_ios_products_received(products.data(), (int)products.size());
}
- (void)productsRequestErrorMain {
    ko_ios_products_failed();
}
- (void)productsRequest:(SKProductsRequest *)request didReceiveResponse:(SKProductsResponse *)response {
    [self performSelectorOnMainThread:@selector(productsRequestMain:) withObject:response waitUntilDone:YES];
    [pending_requests removeObject:request];
}
- (void)request:(SKRequest *)request didFailWithError:(NSError *)error {
    [self performSelectorOnMainThread:@selector(productsRequestErrorMain) withObject:nil waitUntilDone:YES];
    [pending_requests removeObject:request];
}
@end

@interface KOViewController : UIViewController
@end

@implementation KOViewController
- (void)didReceiveMemoryWarning {
    [super didReceiveMemoryWarning];
    ko_ios_memory_warning();
}
- (UIInterfaceOrientationMask)supportedInterfaceOrientations {
    return (UIInterfaceOrientationMask)ko_ios_supported_orientation_mask();
}
- (UIInterfaceOrientation)preferredInterfaceOrientationForPresentation {
    return (UIInterfaceOrientation)ko_ios_preferred_orientation();
}
- (BOOL)shouldAutorotateToInterfaceOrientation:(UIInterfaceOrientation)o {
    return ko_ios_should_autorotate((int)o);
}
- (BOOL)prefersStatusBarHidden {
    return YES;
}
- (UIRectEdge)preferredScreenEdgesDeferringSystemGestures {
    return UIRectEdgeAll;
}
@end

@interface KOAppDelegate : UIResponder <UIApplicationDelegate, MTKViewDelegate, SKPaymentTransactionObserver>
@property(strong, nonatomic) UIWindow *window;
@end

static void forward_touches(ko_ios_touch_phase phase, NSSet *touches) {
    std::vector<ko_ios_touch> ts;
    for (UITouch *t in touches) {
        CGPoint p = [t locationInView:t.view];
        ts.push_back({(__bridge void *)t, p.x, p.y, t.force});
    }
    ko_ios_touches(phase, ts.data(), (int)ts.size());
}

@implementation KOAppDelegate
- (BOOL)application:(UIApplication *)application didFinishLaunchingWithOptions:(NSDictionary *)options {
    app_delegate = self;
    ko_ios_launch_begin();
    [[NSNotificationCenter defaultCenter] addObserver:self
                                             selector:@selector(updateFromiCloud:)
                                                 name:NSUbiquitousKeyValueStoreDidChangeExternallyNotification
                                               object:icloud_store];
    CGRect bounds = [[UIScreen mainScreen] bounds];
    self.window = [[UIWindow alloc] initWithFrame:bounds];
    ui_window = self.window;
    mtk_view = [[MTKView alloc] initWithFrame:bounds device:MTLCreateSystemDefaultDevice()];
    mtk_view.delegate = self;
    mtk_view.preferredFramesPerSecond = 60;
    mtk_view.multipleTouchEnabled = YES;
    KOViewController *vc = [[KOViewController alloc] initWithNibName:nil bundle:nil];
    vc.view = mtk_view;
    self.window.rootViewController = vc;
    root_controller = vc;
    [[SKPaymentQueue defaultQueue] addTransactionObserver:self];
    [self.window makeKeyAndVisible];
    ko_ios_launch_end((__bridge void *)mtk_view, (__bridge void *)root_controller);
    return YES;
}
- (void)drawInMTKView:(MTKView *)view {
    @autoreleasepool {
        ko_ios_frame();
    }
}
- (void)mtkView:(MTKView *)view drawableSizeWillChange:(CGSize)size {
}
- (void)touchesBegan:(NSSet *)touches withEvent:(UIEvent *)event {
    forward_touches(KO_IOS_TOUCH_BEGAN, touches);
}
- (void)touchesMoved:(NSSet *)touches withEvent:(UIEvent *)event {
    forward_touches(KO_IOS_TOUCH_MOVED, touches);
}
- (void)touchesEnded:(NSSet *)touches withEvent:(UIEvent *)event {
    forward_touches(KO_IOS_TOUCH_ENDED, touches);
}
- (void)touchesCancelled:(NSSet *)touches withEvent:(UIEvent *)event {
    forward_touches(KO_IOS_TOUCH_CANCELLED, touches);
}
- (void)applicationWillResignActive:(UIApplication *)application {
    ko_ios_will_resign_active();
}
- (void)applicationDidEnterBackground:(UIApplication *)application {
    ko_ios_did_enter_background();
}
- (void)applicationWillEnterForeground:(UIApplication *)application {
}
- (void)applicationDidBecomeActive:(UIApplication *)application {
    ko_ios_did_become_active();
}
- (void)applicationWillTerminate:(UIApplication *)application {
}
- (void)updateFromiCloud:(NSNotification *)note {
    ko_ios_icloud_changed();
}
- (void)dealloc {
    ko_ios_release();
}

// Store callbacks come on any thread; Lua is touched on the main thread only.
- (void)updateTransactionsMain:(NSArray *)transactions {
    std::vector<ko_ios_transaction> ts;
    for (SKPaymentTransaction *t in transactions)
        ts.push_back({(__bridge void *)t, t.payment.productIdentifier.UTF8String, (int)t.transactionState,
                      (long)t.error.code});
    ko_ios_transactions_updated(ts.data(), (int)ts.size());
}
- (void)restoreCompletedTransactionsFailedWithErrorMain {
    ko_ios_restore_finished(false);
}
- (void)paymentQueueRestoreCompletedTransactionsFinishedMain {
    ko_ios_restore_finished(true);
}
- (void)paymentQueue:(SKPaymentQueue *)queue updatedTransactions:(NSArray *)transactions {
    [self performSelectorOnMainThread:@selector(updateTransactionsMain:) withObject:transactions waitUntilDone:YES];
}
- (void)paymentQueue:(SKPaymentQueue *)queue restoreCompletedTransactionsFailedWithError:(NSError *)error {
    [self performSelectorOnMainThread:@selector(restoreCompletedTransactionsFailedWithErrorMain)
                           withObject:nil
                        waitUntilDone:YES];
}
- (void)paymentQueueRestoreCompletedTransactionsFinished:(SKPaymentQueue *)queue {
    [self performSelectorOnMainThread:@selector(paymentQueueRestoreCompletedTransactionsFinishedMain)
                           withObject:nil
                        waitUntilDone:YES];
}
@end

// ---- the services seam ----

static bool s_kv_available(void *, int store) {
    obtain_stores();
    return store == KO_IOS_DEVICE_STORE ? user_defaults != nil : icloud_store != nil;
}
static id kv_object(int store, const char *key) {
    obtain_stores();
    NSString *k = [NSString stringWithUTF8String:key];
    return store == KO_IOS_DEVICE_STORE ? [user_defaults objectForKey:k] : [icloud_store objectForKey:k];
}
static ko_ios_kv_kind s_kv_get(void *, int store, const char *key, const char **bytes, size_t *len) {
    id v = kv_object(store, key);
    if (!v) return KO_IOS_KV_NONE;
    if ([v isKindOfClass:[NSData class]]) {
        last_kv_data = v;
    } else if ([v isKindOfClass:[NSString class]]) {
        last_kv_data = [(NSString *)v dataUsingEncoding:NSUTF8StringEncoding];
    } else {
        return KO_IOS_KV_OTHER;
    }
    *bytes = (const char *)last_kv_data.bytes;
    *len = last_kv_data.length;
    return [v isKindOfClass:[NSData class]] ? KO_IOS_KV_DATA : KO_IOS_KV_TEXT;
}
static bool s_kv_get_int64(void *, int store, const char *key, int64_t *value) {
    id v = kv_object(store, key);
    if (![v isKindOfClass:[NSNumber class]]) return false;
    *value = [(NSNumber *)v longLongValue];
    return true;
}
static void s_kv_set_data(void *, int store, const char *key, const void *bytes, size_t len) {
    NSData *d = [NSData dataWithBytes:bytes length:len];
    NSString *k = [NSString stringWithUTF8String:key];
    if (store == KO_IOS_DEVICE_STORE)
        [user_defaults setObject:d forKey:k];
    else
        [icloud_store setObject:d forKey:k];
}
static void s_kv_set_int64(void *, int store, const char *key, int64_t value) {
    NSNumber *n = [NSNumber numberWithLongLong:value];
    NSString *k = [NSString stringWithUTF8String:key];
    if (store == KO_IOS_DEVICE_STORE)
        [user_defaults setObject:n forKey:k];
    else
        [icloud_store setObject:n forKey:k];
}
static int64_t s_unix_time(void *) { return (int64_t)[[NSDate date] timeIntervalSince1970]; }
static void s_system_log(void *, const char *text) { NSLog(@"%s", text); }
static bool s_gc_authenticated(void *) { return [GKLocalPlayer localPlayer].authenticated; }
static void s_gc_handler(void *) {
    [GKLocalPlayer localPlayer].authenticateHandler = ^(UIViewController *vc, NSError *error) {
      ko_ios_gamecenter_authenticated([GKLocalPlayer localPlayer].authenticated);
    };
}
static void s_gc_delegate(void *) { gamecenter_delegate = [[GameCenterDelegate alloc] init]; }
static void s_gc_score(void *, const char *id, int64_t value) {
    NSDictionary *d = @{@"score" : @(value), @"category" : [NSString stringWithUTF8String:id]};
    [NSThread detachNewThreadSelector:@selector(submitScore:) toTarget:[GameCenterSubmitter class] withObject:d];
}
static void s_gc_achievement(void *, const char *id) {
    NSDictionary *d = @{@"achievement" : [NSString stringWithUTF8String:id]};
    [NSThread detachNewThreadSelector:@selector(submitAchievement:)
                             toTarget:[GameCenterSubmitter class]
                           withObject:d];
}
static void s_gc_leaderboard(void *, const char *id) {
    if (!leaderboard_controller) {
        leaderboard_controller = [[GameCenterLeaderboardViewController alloc] init];
        leaderboard_controller.gameCenterDelegate = gamecenter_delegate;
    }
    leaderboard_controller.leaderboardIdentifier = [NSString stringWithUTF8String:id];
    [root_controller presentViewController:leaderboard_controller
                                  animated:YES
                                completion:^{
                                  ko_ios_leaderboard_presented();
                                }];
}
static void s_gc_dismiss(void *) { [root_controller dismissViewControllerAnimated:YES completion:nil]; }
static void s_request_products(void *, const char *const *ids, int n) {
    NSMutableSet *set = [NSMutableSet set];
    for (int i = 0; i < n; i++) [set addObject:[NSString stringWithUTF8String:ids[i]]];
    SKProductsRequest *req = [[SKProductsRequest alloc] initWithProductIdentifiers:set];
    RetrieveIAPProductsDelegate *d = [[RetrieveIAPProductsDelegate alloc] init];
    req.delegate = d;
    if (!pending_requests) pending_requests = [NSMutableSet set];
    [pending_requests addObject:req];
    objc_setAssociatedObject(req, "ko_delegate", d, OBJC_ASSOCIATION_RETAIN_NONATOMIC);
    [req start];
}
static void s_retain_product(void *, void *p) { CFRetain(p); }
static void s_release_product(void *, void *p) { CFRelease(p); }
static void s_add_payment(void *, void *p) {
    SKMutablePayment *pay = [SKMutablePayment paymentWithProduct:(__bridge SKProduct *)p];
    pay.quantity = 1;
    [[SKPaymentQueue defaultQueue] addPayment:pay];
}
static void s_restore(void *) { [[SKPaymentQueue defaultQueue] restoreCompletedTransactions]; }
static bool s_can_pay(void *) { return [SKPaymentQueue canMakePayments]; }
static void s_finish(void *, void *t) {
    [[SKPaymentQueue defaultQueue] finishTransaction:(__bridge SKPaymentTransaction *)t];
}
static char *s_price_text(void *, void *p) {
    SKProduct *product = (__bridge SKProduct *)p;
    NSNumberFormatter *f = [[NSNumberFormatter alloc] init];
    [f setFormatterBehavior:NSNumberFormatterBehavior10_4];
    [f setNumberStyle:NSNumberFormatterCurrencyStyle];
    [f setLocale:product.priceLocale];
    return new_utf8([f stringFromNumber:product.price]);
}
static bool s_review_available(void *) { return NSClassFromString(@"SKStoreReviewController") != nil; }
static void s_request_review(void *) { [SKStoreReviewController requestReview]; }
static void s_show_alert(void *, const char *title, const char *message, const char *button) {
    UIAlertController *a = [UIAlertController alertControllerWithTitle:[NSString stringWithUTF8String:title]
                                                               message:[NSString stringWithUTF8String:message]
                                                        preferredStyle:UIAlertControllerStyleAlert];
    [a addAction:[UIAlertAction actionWithTitle:[NSString stringWithUTF8String:button]
                                          style:UIAlertActionStyleDefault
                                        handler:^(UIAlertAction *action){
                                        }]];
    [root_controller presentViewController:a animated:YES completion:nil];
}
static NSURL *url_of(const char *url) { return [NSURL URLWithString:[NSString stringWithUTF8String:url]]; }
static void s_open_url(void *, const char *url) {
    NSURL *u = url_of(url);
    if (u) [[UIApplication sharedApplication] openURL:u options:@{} completionHandler:nil];
}
static bool s_can_open_url(void *, const char *url) {
    NSURL *u = url_of(url);
    return u && [[UIApplication sharedApplication] canOpenURL:u];
}
static bool s_scheme_handled(void *, const char *scheme) {
    return [WKWebView handlesURLScheme:[NSString stringWithUTF8String:scheme]];
}
static void *s_webview_create(void *, double x, double y, double w, double h, void **delegate) {
    WKWebViewConfiguration *config = [[WKWebViewConfiguration alloc] init];
    config.ignoresViewportScaleLimits = NO;
    WKWebView *wv = [[WKWebView alloc] initWithFrame:CGRectMake(x, y, w, h) configuration:config];
    wv.backgroundColor = [UIColor whiteColor];
    KOWebViewDelegate *d = [[KOWebViewDelegate alloc] init];
    wv.navigationDelegate = d;
    *delegate = (__bridge_retained void *)d;
    return (__bridge_retained void *)wv;
}
static void s_webview_load(void *, void *wv, const char *url) {
    NSURL *u = url_of(url);
    if (u) [(__bridge WKWebView *)wv loadRequest:[NSURLRequest requestWithURL:u]];
}
static void s_webview_show(void *, void *wv) { [mtk_view addSubview:(__bridge WKWebView *)wv]; }
static void s_webview_hide(void *, void *wv) { [(__bridge WKWebView *)wv removeFromSuperview]; }
static void s_webview_release(void *, void *wv, void *d) {
    if (wv) CFRelease(wv);
    if (d) CFRelease(d);
}
static bool s_webview_finished(void *, void *d) { return ((__bridge KOWebViewDelegate *)d).is_finished; }
static bool s_webview_failed(void *, void *d) { return ((__bridge KOWebViewDelegate *)d).was_error; }

static const ko_ios_services ios_services = {
    nullptr,          s_kv_available,   s_kv_get,           s_kv_get_int64,   s_kv_set_data,     s_kv_set_int64,
    s_unix_time,      s_system_log,     s_gc_authenticated, s_gc_handler,     s_gc_delegate,     s_gc_score,
    s_gc_achievement, s_gc_leaderboard, s_gc_dismiss,       s_request_products, s_retain_product, s_release_product,
    s_add_payment,    s_restore,        s_can_pay,          s_finish,         s_price_text,      s_review_available,
    s_request_review, s_show_alert,     s_open_url,         s_can_open_url,   s_scheme_handled,  s_webview_create,
    s_webview_load,   s_webview_show,   s_webview_hide,     s_webview_release, s_webview_finished, s_webview_failed,
};

// The seams are in place when the library is loaded, before launch.
__attribute__((constructor)) static void install_seams() { ko_ios_set_seams(&ios_host, &ios_services); }

int main(int argc, char **argv) {
    @autoreleasepool {
        return UIApplicationMain(argc, argv, nil, @"KOAppDelegate");
    }
}
