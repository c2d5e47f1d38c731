// Actions over whole frames, driven the way a host drives them: ko_pre_frame, the
// collection and hand-over of each root's actions, ko_post_frame. Scripts write what
// happened into the global `log`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko_actions.h"
#include "ko_engine.h"
#include "ko_logging.h"
#include "ko_scene.h"

// Checks when node actions run, wait, finish, get replaced or fail, by running small Lua scripts
// against a fresh engine for each test. A script builds nodes, attaches actions and calls the
// registered frame function, which steps the engine; the actions call note, and taken returns the
// notes gathered since its last call and empties them. Engine log lines take a separate path,
// through sink into log_lines, which error tests search. Adjacent string literals form one script
// line unless they contain a newline, and the expected error positions depend on that.
static std::vector<std::string> log_lines;
static void sink(const char *line) { log_lines.push_back(line); }

// frame(dt, root, ...) -> one success flag per root
static int l_frame(lua_State *L) {
    double dt = luaL_checknumber(L, 1);
    // The top is read before anything is pushed, so n counts dt plus the roots. frame(0.1) gives n
    // = 1: the step still advances, no root is handed over and no flag is returned.
    int n = lua_gettop(L);
    // The roots are checked before ko_pre_frame, ahead of the unchecked cast in the second loop.
    for (int i = 2; i <= n; i++) ko_check_metatable_id(L, KO_SCENE_NODE_MT, i);
    ko_pre_frame(L, dt);
    // The flags are pushed above the arguments, so index i still names a root while the loop runs,
    // and the flags come out in root order.
    for (int i = 2; i <= n; i++) lua_pushboolean(L, ko_execute_node_actions(L, (ko_scene_node *)lua_touserdata(L, i)));
    ko_post_frame(L);
    return n - 1;
}

struct ActionsTest : ::testing::Test {
    ko_engine *e = nullptr;
    lua_State *L = nullptr;

    void SetUp() override {
        log_lines.clear();
        ko_reset_log_cache();
        // The sink is in place before the engine starts, so lines logged during start-up are
        // caught as well.
        ko_set_log_sink(sink);
        e = ko_init_engine(false, 0, nullptr);
        ASSERT_NE(e, nullptr);
        L = e->L;
        lua_register(L, "frame", l_frame);
        // taken swaps in a new table after joining the old one, so each expectation covers just
        // the frames since the previous taken. An empty log joins to an empty string.
        run("log = {}; function note(s) log[#log + 1] = tostring(s) end"
            " function taken() local s = table.concat(log, ' '); log = {}; return s end");
    }
    void TearDown() override {
        // The engine goes first, while its log lines still have somewhere to go.
        ko_destroy_engine(e);
        ko_set_log_sink(nullptr);
    }
    // Runs a chunk named "script.lua", so that error positions can be checked.
    void run(const std::string &code) {
        int status = luaL_loadbuffer(L, code.data(), code.size(), "@script.lua");
        if (status == 0) status = lua_pcall(L, 0, 0, 0);
        // A failed load or call leaves its message on top of the stack, where the assertion reads
        // it. ASSERT_EQ returns from run alone; the calling test goes on.
        ASSERT_EQ(status, 0) << lua_tostring(L, -1);
    }
    // The result of an expression, as text.
    std::string eval(const std::string &expr) {
        // tostring uses its first argument, so of an expression with several results just the
        // first is returned. Text that is not an expression fails to compile and comes back with
        // the error prefix.
        std::string code = "return tostring(" + expr + ")";
        if (luaL_loadbuffer(L, code.data(), code.size(), "@script.lua") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            // The text is copied before the pop, since Lua may collect the string once it is off
            // the stack.
            std::string msg = lua_tostring(L, -1);
            lua_pop(L, 1);
            return "error: " + msg;
        }
        std::string s = lua_tostring(L, -1);
        lua_pop(L, 1);
        return s;
    }
    std::string taken() { return eval("taken()"); }
    // Matches any part of a line, because a message may be surrounded by a position or a
    // traceback.
    bool logged(const std::string &text) {
        for (auto &l : log_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(ActionsTest, PriorityPassesRunInOrderWithinEachPassInCollectionOrder) {
    run("root = ko.group(); child = ko.group(); root:append(child)"
        " local function a(name) return function() note(name) end end"
        " root:action(a('r100'), 100); root:action(a('r1')); root:action(a('r1000'), 1000)"
        " root:action(a('r0.5'), 0.5); root:action(a('never'), 10000000); root:action(a('r1b'), 1)"
        " child:action(a('c100'), 100); child:action(a('c1')); child:late_action(a('clate'))");
    // Within a pass, priority does not sort: 0.5 runs between the two actions of priority 1, in
    // the order they were added. The late action shares the pass of priority 100, while the one at
    // 10000000 is not run.
    run("frame(1 / 60, root)");
    EXPECT_EQ(taken(), "r1 r0.5 r1b c1 r100 c100 clate r1000");
    // None of these actions returns true, so they remain attached and the second frame repeats the
    // first exactly.
    run("frame(1 / 60, root)");
    EXPECT_EQ(taken(), "r1 r0.5 r1b c1 r100 c100 clate r1000");
}

TEST_F(ActionsTest, ASharedSubtreeRunsOncePerFrame) {
    run("shared = ko.group(); shared:action(function() note('s') end)"
        " scene = ko.group(shared, ko.group(shared)); overlay = ko.group(shared)");
    // frame is evaluated before note, so the action's s comes ahead of the 2. Two flags come back
    // although the shared node ran for just one of the roots, and scene reaches it by two routes.
    run("note(select('#', frame(0.1, scene, overlay)))");
    EXPECT_EQ(taken(), "s 2");
    // update runs what has not run in this step (an action added in it waits for the
    // next one); twice in a step runs it once
    run("lone = ko.group(); lone:append(ko.group()); lone:child(1):action(function() note('u') end)"
        " frame(0.1); lone:update(); lone:update()");
    // The frame without roots moves on to a new step, which makes the freshly added action
    // eligible. The action sits on a child, so this also shows that update descends from the node
    // it is called on.
    EXPECT_EQ(taken(), "u");
    // lone is outside scene, so its update still has work to do; shared already ran as part of
    // scene, so its update adds nothing.
    run("frame(0.1, scene); lone:update(); shared:update()");
    EXPECT_EQ(taken(), "s u");
}

TEST_F(ActionsTest, PausedSubtreesWaitHiddenOnesRun) {
    run("root = ko.group(); a = ko.group(); b = ko.group(); root:append(a); root:append(b)"
        " a:action(function() note('a') end); b:action(function() note('b') end)"
        " a.paused = true; b.hidden = true");
    run("frame(0.1, root)");
    EXPECT_EQ(taken(), "b");
    // Clearing paused is enough to bring the action back; it kept its place, and a runs before b
    // by child order.
    run("a.paused = false; frame(0.1, root)");
    EXPECT_EQ(taken(), "a b");
}

TEST_F(ActionsTest, ActionsAddedDuringAStepFirstRunInTheNext) {
    run("root = ko.group()"
        " root:action('adder', function(n) note('adder'); n:action(function() note('added') end); return true end)");
    // The new action is attached to a node whose actions are being run at that moment, and must
    // not join the step in progress.
    run("frame(0.1, root)");
    EXPECT_EQ(taken(), "adder");
    run("frame(0.1, root)");
    EXPECT_EQ(taken(), "added");
    // adder returned true and is gone; the action it added returns nothing and stays.
    EXPECT_EQ(eval("#root._actions"), "1");
}

TEST_F(ActionsTest, ReplaceAndCancelById) {
    // the first action replaces the second, which has not run yet in this step
    run("root = ko.group()"
        " root:action('first', function(n) note('first'); n:action('second', function() note('new second') end)"
        "   return true end)"
        " root:action('second', function() note('old second') end)");
    // The old second action was already due in this step, yet neither it nor its replacement runs:
    // the old one is no longer attached and the new one has to wait for the next step.
    run("frame(0.1, root)");
    EXPECT_EQ(taken(), "first");
    run("frame(0.1, root)");
    EXPECT_EQ(taken(), "new second");
    // the same function without ids: one id, so one action
    run("f = function() note('f') end; other = ko.group(); other:action(f); other:action(f, 5)");
    // The second call replaces the first and brings its own priority along, so one action remains,
    // with priority 5 in place of the default 1.
    EXPECT_EQ(eval("#other._actions .. ' ' .. other._actions[1].priority"), "1 5");
    // cancel removes every action with the id
    run("c = ko.group(); c._actions = {}"
        " for i = 1, 3 do table.insert(c._actions, {id = 'x', func = f, node = c, seq = 0, priority = 1}) end"
        " c:action('y', function() note('y') end); c:cancel('x'); ko.group():cancel('nothing here')");
    // The three entries with one id are written straight into _actions, since adding them through
    // action would leave a single one. Cancelling on a group without actions must not raise an
    // error, or run would fail.
    run("frame(0.1, c)");
    EXPECT_EQ(taken(), "y");
    EXPECT_EQ(eval("#c._actions"), "1");
    // an action cancelled by an earlier one in the same step does not run
    run("d = ko.group(); d:action(function(n) note('canceller'); n:cancel('victim') end)"
        " d:action('victim', function() note('victim') end)");
    run("frame(0.1, d)");
    EXPECT_EQ(taken(), "canceller");
}

TEST_F(ActionsTest, FinishedActionsLeaveTheirNode) {
    run("root = ko.group(); count = 0"
        " root:action(function() count = count + 1; note(count); return count == 2 end)"
        " root:action('stays', function() end)");
    // The counter reaches 2 in the second frame, where the action returns true. A third increment
    // would show up as a 3 in the notes.
    run("frame(0.1, root); frame(0.1, root); frame(0.1, root)");
    EXPECT_EQ(taken(), "1 2");
    // The removal closes the gap, so the remaining action moves from index 2 to index 1.
    EXPECT_EQ(eval("#root._actions .. ' ' .. root._actions[1].id"), "1 stays");
}

TEST_F(ActionsTest, CoroutineActions) {
    run("root = ko.group()"
        " co = coroutine.create(function(n) note(n == root); local again = coroutine.yield(); note(again == root);"
        "   coroutine.yield(); note('last') end)"
        " root:action(co)");
    // The first resume passes the node as the function's argument; later resumes pass it as the
    // result of yield, which the second note checks.
    run("frame(0.1, root)");
    EXPECT_EQ(taken(), "true");
    run("frame(0.1, root); frame(0.1, root)");
    EXPECT_EQ(taken(), "true last");
    // returned during the last resume: reported finished at the next run
    EXPECT_EQ(eval("#root._actions"), "1");
    run("frame(0.1, root)");
    EXPECT_EQ(eval("#root._actions"), "0");
}

TEST_F(ActionsTest, Combinators) {
    // delay: finishes once the summed step times reach it; 0 at the first run
    run("root = ko.group(); d = ko.delay(0.6); zero = ko.delay(0)"
        " root:action(function() if d() then note('d done') return true end note('d') end)"
        " root:action(function() if zero() then note('zero done') return true end end)");
    // The current step counts towards the sum: the 0.6 delay sees 0.25, 0.5 and then 0.75, so it
    // finishes in the third frame. The delay of 0 is already reached in the first.
    run("frame(0.25, root)");
    EXPECT_EQ(taken(), "d zero done");
    run("frame(0.25, root); frame(0.25, root)");
    EXPECT_EQ(taken(), "d d done");

    // series: what finishes at once is run in the same step, up to what does not
    run("s = ko.group(); n = 0"
        " s:action(ko.series{function() note('a') return true end, function() note('b') return true end,"
        "   function() n = n + 1; note('c' .. n) return n == 2 end, function() note('d') return true end})");
    run("frame(0.1, s)");
    EXPECT_EQ(taken(), "a b c1");
    // c finishes on its second run and d follows in the same frame. That ends the series, so the
    // last frame has nothing left to run.
    run("frame(0.1, s); frame(0.1, s)");
    EXPECT_EQ(taken(), "c2 d");
    EXPECT_EQ(eval("#s._actions"), "0");

    // loop: a new action from the factory after each finish, one iteration a step
    run("l = ko.group(); made = 0"
        " l:action(ko.loop(function(node) made = made + 1; local k = made"
        "   return function() note('it' .. k) return true end end))");
    // The factory is called again for each iteration, as the rising number shows. Each inner
    // action finishes at once, but the next waits for another frame, otherwise the loop would
    // never leave the step.
    run("frame(0.1, l); frame(0.1, l); frame(0.1, l)");
    EXPECT_EQ(taken(), "it1 it2 it3");
    EXPECT_EQ(eval("#l._actions"), "1");

    // parallel: every remaining element once a run, last first, until all finish
    run("p = ko.group(); list = {function() note('x') return true end, ko.delay(0.15),"
        "   function() note('z') end}"
        " p:action(ko.parallel(list)); list[3] = nil");
    // Slot 3 of the list was cleared after the call, yet z still runs: parallel works on its own
    // copy of the elements.
    run("frame(0.1, p)");
    EXPECT_EQ(taken(), "z x");
    // x has finished and is not run again. The delay reaches 0.2, past its 0.15, and drops out; z
    // never returns true and keeps the whole action alive.
    run("frame(0.1, p)");
    EXPECT_EQ(taken(), "z");
    EXPECT_EQ(eval("#p._actions"), "1");
    // Both delays finish in their first run, so the parallel action finishes in that same step.
    run("q = ko.group(); q:action(ko.parallel{ko.delay(0), ko.delay(0)}); frame(0.1, q)");
    EXPECT_EQ(eval("#q._actions"), "0");
}

TEST_F(ActionsTest, WaitSuspendsACoroutineUntilTheActionFinishes) {
    run("root = ko.group(); other = ko.group()"
        " root:action(coroutine.create(function(n)"
        "   note('start'); note(ko.wait(function(node) note(node == other) return true end, other));"
        "   note('waited'); ko.wait(ko.delay(0.2)); note('delayed') end))");
    // other is not under the root passed to frame, so the awaited function is run by the waiting
    // coroutine's action and merely receives other as its node.
    run("frame(0.1, root)");
    EXPECT_EQ(taken(), "start");
    // The awaited function first runs one step after the wait began. When it returns true the
    // coroutine continues in the same step, with that value as the result of wait.
    run("frame(0.1, root)");
    EXPECT_EQ(taken(), "true true waited");
    // The 0.2 delay was started in the second frame and first runs in this one, so it has summed
    // 0.1; the fourth frame brings it to 0.2 and ends it.
    run("frame(0.1, root)");
    EXPECT_EQ(taken(), "");
    run("frame(0.1, root)");
    EXPECT_EQ(taken(), "delayed");
    // tostring keeps just pcall's success flag here; the message is checked next, from inside a
    // script function so that it has a script position.
    EXPECT_EQ(eval("pcall(ko.wait, function() end)"), "false");
    EXPECT_EQ(eval("select(2, pcall(function() ko.wait(function() end) end))"),
              "script.lua:1: wait may only be called from within a coroutine");
}

TEST_F(ActionsTest, ArgumentErrorsAreReportedAtTheCaller) {
    struct row {
        const char *call;
        const char *error;
    } rows[] = {
        {"ko.group():action(5)", "script.lua:1: action must be a function or coroutine (instead a number)"},
        {"ko.group():action('id', {})", "script.lua:1: action must be a function or coroutine (instead a table)"},
        {"ko.group():late_action('id')", "script.lua:1: action must be a function or coroutine (instead a string)"},
        {"ko.series(5)", "script.lua:1: expecting a table of actions as the single argument to series"},
        {"ko.series{function() end, 'x'}", "script.lua:1: expecting a function or coroutine at index 2"},
        {"ko.parallel{1}", "script.lua:1: expecting a function or coroutine at index 1"},
    };
    for (auto &r : rows) EXPECT_EQ(eval("select(2, pcall(function() " + std::string(r.call) + " end))"), r.error);
    // late_action and action return their node, so calls chain
    EXPECT_EQ(eval("(function() local n = ko.group() return n:late_action(print):action(print) == n end)()"), "true");
}

TEST_F(ActionsTest, AnErrorInsideAnActionIsLoggedWithItsTracebackAndEndsTheStep) {
    run("root = ko.group(); tries = 0\n"
        "local function inner() error('action failed') end\n"
        "root:action(function() tries = tries + 1; inner() end)\n"
        "root:action(function() note('after') end)\n");
    run("note(frame(0.1, root))");
    // The second action would have noted after; a lone false means it was skipped and that the
    // root's flag reported the failure.
    EXPECT_EQ(taken(), "false");
    EXPECT_TRUE(logged("script.lua:2: action failed")) << (log_lines.empty() ? "" : log_lines.back());
    EXPECT_TRUE(logged("stack traceback:"));
    EXPECT_TRUE(logged("script.lua:3:"));
    // the failing action stays and runs again next step
    log_lines.clear();
    run("frame(0.1, root)");
    EXPECT_EQ(eval("tries"), "2");
}

TEST_F(ActionsTest, AnErrorInsideACoroutineShowsTheCoroutinesOwnStack) {
    run("root = ko.group()\n"
        "local function deep() error('coroutine failed') end\n"
        "local function middle() deep() end\n"
        "root:action(coroutine.create(function() coroutine.yield(); middle() end))\n");
    // This frame only reaches the yield; the error comes on the second resume, when the coroutine
    // has its own stack to report.
    run("frame(0.1, root)");
    run("note(frame(0.1, root))");
    EXPECT_EQ(taken(), "false");
    std::string all;
    for (auto &l : log_lines) all += l + "\n";
    EXPECT_NE(all.find("script.lua:2: coroutine failed"), std::string::npos) << all;
    // Neither call is in return position, so they are not tail calls and their frames are still on
    // the stack to be listed.
    EXPECT_NE(all.find("script.lua:3: in "), std::string::npos) << all;
    EXPECT_NE(all.find("script.lua:4: in "), std::string::npos) << all;
    EXPECT_EQ(all.find("__coroutine__"), std::string::npos) << all;
    // the runner's own frames are not in it
    EXPECT_EQ(all.find("actions.lua"), std::string::npos) << all;
}

// Each error reaches the error stream once, with the frames where it was raised.
TEST_F(ActionsTest, ErrorsKeepTheirStoryThroughCoroutinesAndBufferPools) {
    const struct {
        const char *what, *code;
        // The first entry of logged is the message that must appear in exactly one line. The
        // others must appear somewhere in the output, and those in absent nowhere.
        std::vector<const char *> logged, absent;
    } rows[] = {
        {"plain action",
         "local function deep() error('e1 plain') end\n"
         "root:action(function() deep() end)\n",
         {"script.lua:1: e1 plain", "script.lua:2: in "}, {}},
        {"coroutine waiting on a coroutine",
         "local function deep() error('e2 waited') end\n"
         "local function inner() coroutine.yield(); deep() end\n"
         "root:action(coroutine.create(function() ko.wait(coroutine.create(inner)) end))\n",
         {"script.lua:1: e2 waited", "script.lua:2: in "}, {"__coroutine__"}},
        {"three coroutines deep",
         "local function deep() error('e3 deeper') end\n"
         "local function c() coroutine.yield(); deep() end\n"
         "local function b() ko.wait(coroutine.create(c)) end\n"
         "root:action(coroutine.create(function() ko.wait(coroutine.create(b)) end))\n",
         {"script.lua:1: e3 deeper", "script.lua:2: in "}, {"__coroutine__"}},
        {"inside a buffer pool",
         "local function deep() ko.buffer(8); error('e4 pooled') end\n"
         "local function frame() ko.buffer_pool(function() deep() end) end\n"
         "root:action(function() frame() end)\n",
         {"script.lua:1: e4 pooled", "script.lua:1: in function", "script.lua:2: in ", "script.lua:3: in "},
         {"traceback.lua"}},
        {"nested buffer pools",
         "local function deep() error('e5 nested') end\n"
         "local function inner() ko.buffer_pool(deep) end\n"
         "root:action(function() ko.buffer_pool(inner) end)\n",
         {"script.lua:1: e5 nested", "script.lua:1: in function", "script.lua:2: in "}, {"traceback.lua"}},
        {"a buffer pool inside a coroutine",
         "local function deep() error('e6 pooled coroutine') end\n"
         "local function body() coroutine.yield(); ko.buffer_pool(deep) end\n"
         "root:action(coroutine.create(body))\n",
         {"script.lua:1: e6 pooled coroutine", "script.lua:1: in function", "script.lua:2: in "},
         {"__coroutine__", "traceback.lua"}},
        {"a stack overflow inside a buffer pool",
         "local function down(n) return 1 + down(n + 1) end\n"
         "local ran; root:action(function() if ran then return true end ran = true;"
         " ko.buffer_pool(function() down(1) end) end)\n",
         // (LuaJIT gives some overflows no position)
         {"stack overflow", "script.lua:2: in "}, {"error in error handling"}},
        // An error caught by a script is not the story of a later one with the same text.
        {"a caught pool error, then the same message elsewhere",
         "local function deep() error('e7 same', 0) end\n"
         "pcall(ko.buffer_pool, deep)\n"
         "local function other() error('e7 same', 0) end\n"
         "root:action(function() other() end)\n",
         {"e7 same", "script.lua:3: in ", "script.lua:4: in "}, {"script.lua:1: in function"}},
    };
    for (const auto &r : rows) {
        log_lines.clear();
        // A new root leaves the previous row's actions behind, so a failing one that is still
        // attached cannot run again under this row.
        run("root = ko.group()");
        run(r.code);
        // Three coroutines deep needs four frames: two for the waits to start the next coroutine,
        // one to reach the innermost yield and one to fail. The plain action fails in all six, so
        // the count of one also requires repeats to be held back.
        for (int i = 0; i < 6; i++) run("frame(0.1, root)");
        std::string all;
        int reports = 0;
        for (auto &l : log_lines) {
            all += l + "\n";
            if (l.find(r.logged[0]) != std::string::npos) reports++;
        }
        EXPECT_EQ(reports, 1) << r.what << "\n" << all;
        for (const char *t : r.logged) EXPECT_NE(all.find(t), std::string::npos) << r.what << ": " << t << "\n" << all;
        // For the last row this proves that the caught error's frames are not reused: level 0
        // leaves out the position, so both messages read e7 same and only the frames tell them
        // apart.
        for (const char *t : r.absent) EXPECT_EQ(all.find(t), std::string::npos) << r.what << ": " << t << "\n" << all;
    }
}

TEST_F(ActionsTest, DeltaTimeAndFrameTimeOverFrames) {
    EXPECT_EQ(eval("ko.delta_time .. ' ' .. ko.frame_time"), "0 0");
    run("root = ko.group(); root:action(function() note(ko.delta_time .. '/' .. ko.frame_time) end)");
    // The steps are binary fractions, so the sums 0.5, 0.75 and 0.875 are exact and can be
    // compared as text. Both values already include the current step when an action reads them.
    run("frame(0.5, root); frame(0.25, root); frame(0.125, root)");
    EXPECT_EQ(taken(), "0.5/0.5 0.25/0.75 0.125/0.875");
    EXPECT_EQ(eval("ko.delta_time .. ' ' .. ko.frame_time"), "0.125 0.875");
}
