// ko.play over whole steps: the pre-frame hook empties the root, each running play
// action adds its node back, and the sync keeps, adds or fades out what it finds.
#include "audio_fixture.h"
#include "ko_actions.h"
#include "ko_scene.h"

// step runs the script side of a frame. The tests call sync and fill themselves, so they choose
// how many blocks fall between two steps.
struct PlayTest : AudioTest {
    void SetUp() override {
        AudioTest::SetUp();
        run("scene = ko.group()"
            " function kinds() local t = {} for _, c in root:children() do t[#t + 1] = ko.type(c) end"
            " return table.concat(t, ' ') end");
    }
    // One action step over the scene, as the host runs it.
    void step() {
        ko_pre_frame(L, 1.0 / 60);
        // The scene stays on the Lua stack while its actions run and is popped afterwards, so a
        // passing step leaves the stack as it found it.
        lua_getglobal(L, "scene");
        ASSERT_TRUE(ko_execute_node_actions(L, (ko_scene_node *)lua_touserdata(L, -1)));
        lua_pop(L, 1);
        ko_post_frame(L);
    }
};

// Two plays of one file share a buffer but get separate tracks, so they can sound together. The
// wrapper around ko.sfxr_synth counts real calls: two plays of seed 12345 must give 1.
TEST_F(PlayTest, FilesAndSeedsAreLoadedOnceAndPlayedAsTracks) {
    run("a = ko.play('stereo_44100.ogg'); b = ko.play('stereo_44100.ogg')"
        " scene:action(a); scene:action(b)");
    step();
    EXPECT_EQ(eval("kinds()"), "track track");
    EXPECT_EQ(eval("root:child(1).buffer == root:child(2).buffer and root:child(1) ~= root:child(2)"), "true");
    run("calls = 0; real = ko.sfxr_synth"
        " ko.sfxr_synth = function(s) calls = calls + 1; return real(s) end"
        " scene:action(ko.play(12345)); scene:action(ko.play(12345, true, 2, 0.5))");
    step();
    EXPECT_EQ(eval("calls"), "1");
    EXPECT_EQ(eval("kinds()"), "track track track track");
    // The children are searched because their order follows addresses and not the order of
    // playing.
    EXPECT_NE(eval("(function() for _, c in root:children() do"
                   " if c.playback_speed == 2 and c.volume == 0.5 then return 'found' end end end)()"),
              "nil");
}

TEST_F(PlayTest, ATrackActionEndsOneSyncAfterTheTrackFinished) {
    // With blocks of 256 frames, the 300 frames end inside the second block.
    frames = 256;
    run("t = ko.track(ones(300)); scene:action(ko.play(t))");
    step();
    EXPECT_EQ(eval("kinds()"), "track");
    sync();
    fill();
    fill();  // past its end
    step();
    EXPECT_EQ(eval("kinds()"), "track") << "finished is seen at the next sync";
    sync();
    step();
    EXPECT_EQ(eval("kinds()"), "");
}

TEST_F(PlayTest, KeepSchedulesAFinishedNodeAndRemovingTheSceneNodeDropsTheSound) {
    run("t = ko.track(ones(10)); child = ko.group(); scene:append(child); child:action(ko.play(t, true))");
    step();
    sync();
    fill();
    sync();
    EXPECT_EQ(eval("t.finished"), "true");
    for (int i = 0; i < 3; i++) {
        step();
        EXPECT_EQ(eval("kinds()"), "track") << i;
    }
    sync();
    // The root was emptied and refilled before this sync, which compares the finished lists, so
    // the node is still playing and does not fade.
    EXPECT_EQ(live_states(node("root")), (std::vector<int>{KO_AUDIO_CHILD_PLAYING}));
    run("scene:remove(child)");
    step();
    EXPECT_EQ(eval("kinds()"), "");
    sync();
    EXPECT_EQ(live_states(node("root")), (std::vector<int>{KO_AUDIO_CHILD_REMOVED}));
}

// false is reported just like nil, and a file that cannot be loaded shows up as a value that is
// not an audio buffer.
TEST_F(PlayTest, BadSounds) {
    struct Case {
        const char *code, *message;
    } cases[] = {
        {"ko.play(nil)", "test:1: argument 1 is nil"},
        {"ko.play(false)", "test:1: argument 1 is nil"},
        {"ko.play('missing.ogg')", "expecting a value of type 'audio_buffer'"},
    };
    for (const Case &c : cases) {
        std::string err = error_of(c.code);
        EXPECT_NE(err.find(c.message), std::string::npos) << c.code << " gave " << err;
    }
}
