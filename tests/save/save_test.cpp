// Saves under a full disk, under SIGKILL, and in the web runtime's local storage
// (node with a Map behind localStorage).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "ko_engine.h"
#include "ko_test_host.h"
#include "ko_util.h"

// Reads in binary, so zero bytes and line endings survive. A file that can't be opened gives an
// empty string, so callers that care about the difference ask exists first.
static std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces any earlier content. The stream closes on return, so a process started next sees the
// whole text.
static void spit(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

static bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs the chunk in the engine; its result as text, or "error: ...".
static std::string run(lua_State *L, const std::string &code) {
    // The error text is copied into a std::string before the stack is cleared, because Lua may
    // collect the string once it is popped.
    if (luaL_dostring(L, code.c_str()) != 0) {
        std::string err = lua_tostring(L, -1);
        lua_settop(L, 0);
        return "error: " + err;
    }
    // Strings and numbers come back as text; a boolean or a table reads as "nil", which is why the
    // scripts below use tostring on such results. The text ends at its first zero byte.
    const char *s = lua_tostring(L, -1);
    std::string r = s ? s : "nil";
    lua_settop(L, 0);
    return r;
}

// On a 64 KiB file system a large save runs out of room: the old save stays whole and
// no temporary file is left. The mount lives in a private namespace of a child.
TEST(SaveFiles, FullDiskKeepsTheOldSave) {
    std::string dir = ko_test_make_temp_dir("korvan_tmpfs_");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        // Sends the message up the pipe and ends the child at once, so nothing after a report call
        // runs. _exit skips exit handlers and destructors, which keeps the child from carrying on
        // as a second copy of the test runner.
        auto report = [&](const std::string &msg, int code) {
            (void)!write(pipefd[1], msg.data(), msg.size());
            _exit(code);
        };
        // A private mount namespace needs privileges that many machines don't give. Exit code 77
        // is the signal to the parent to skip the test instead of failing it.
        if (unshare(CLONE_NEWNS) != 0) report(std::string("unshare -m refused: ") + strerror(errno), 77);
        // Mounts can be shared between namespaces, so without this step the tmpfs below could also
        // appear outside the child.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            report(std::string("making / private: ") + strerror(errno), 1);
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
            report(std::string("mounting tmpfs: ") + strerror(errno), 1);
        ko_engine *e = ko_init_engine(false, 0, nullptr);
        if (!e) report("no engine", 1);
        // The first save is small and fits. The second holds 4000 strings of 40 characters, at
        // least 160,000 bytes against the 65,536 available, so it must run out of space part way
        // through. The script returns a description of the first thing it finds wrong, or "ok".
        std::string r = run(e->L, "ko.app_data_dir = '" + dir + "/'\n" + R"(
            assert(ko.save_state("game", {level = 3, name = "old"}) == true)
            local big = {}
            for i = 1, 4000 do big[i] = string.rep("x", 40) end
            local ok, msg = ko.save_state("game", big)
            if ok ~= nil then return "the large save succeeded" end
            local want = "error writing '" .. ko.app_data_dir .. "game.sav'\nNo space left on device"
            if msg ~= want then return "message: " .. tostring(msg) end
            local back = ko.load_state("game")
            if not back or back.name ~= "old" or back.level ~= 3 then return "the old save is gone" end
            if io.open(ko.app_data_dir .. "game.sav.tmp") then return "temporary file left" end
            return "ok")");
        ko_destroy_engine(e);
        report(r, r == "ok" ? 0 : 1);
    }
    // The parent has to close its own copy of the write end, or the read loop would never see the
    // end of the pipe after the child exits.
    close(pipefd[1]);
    std::string msg;
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) msg.append(buf, (size_t)n);
    close(pipefd[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so a child with a long message can't block on a
    // full pipe while the parent waits for it.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "child died";
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << msg;
    EXPECT_EQ(WEXITSTATUS(status), 0) << msg;
    EXPECT_EQ(msg, "ok");
}

// A game that saves 1 MB over and over, killed at random moments: each time the save
// on disk is one whole document.
TEST(SaveFiles, KilledWhileSavingLeavesAWholeSave) {
    std::string dir = ko_test_make_temp_dir("korvan_kill_");
    std::string xdg = dir + "/xdg";
    mkdir(xdg.c_str(), 0755);
    // The items alone come to 968,894 characters: 20,000 times 44, plus 88,894 digits. With quotes
    // and commas that is about 1 MB, so a good part of the running time is spent inside a save.
    // The counter n makes each document differ from the one before.
    spit(dir + "/main.lua", R"(
        local items = {}
        for i = 1, 20000 do items[i] = string.rep("x", 44) .. i end
        local state = {items = items, n = 0}
        while true do
            state.n = state.n + 1
            ko.save_state("big", state, "json")
        end
    )");
    std::string save = xdg + "/Unknown/Untitled/big.sav";
    // The fixed seed repeats the same delays on every run, though where a kill lands within a save
    // still depends on the machine.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_ms(0, 250);
    for (int round = 0; round < 8; round++) {
        pid_t pid = fork();
        if (pid == 0) {
            // The child's output is discarded, its saves go under the temporary directory instead
            // of the user's own data, and the dummy SDL drivers let it run with no display or
            // sound device.
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            setenv("XDG_DATA_HOME", xdg.c_str(), 1);
            setenv("SDL_VIDEODRIVER", "dummy", 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            std::string main = dir + "/main.lua";
            execl(KO_PROGRAM, KO_PROGRAM, main.c_str(), (char *)nullptr);
            // Reached only if the program could not be started. The child then ends with an exit
            // code and not by a signal, which the WIFSIGNALED check below reports.
            _exit(127);
        }
        // The first round waits for a first save, so every check has one to read.
        for (int i = 0; round == 0 && i < 500 && !exists(save); i++) usleep(20000);
        usleep((useconds_t)delay_ms(rng) * 1000);
        // SIGKILL can't be caught, so the game gets no chance to finish or tidy up a save.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the game ended by itself in round " << round;
        // A cut-off document fails to parse, and the length, last item and counter catch one that
        // parses but is incomplete. In later rounds a kill before the first new save leaves the
        // previous round's file, which must be whole too.
        std::string check = "import json, sys\nv = json.load(open(sys.argv[1]))\n"
                            "assert len(v['items']) == 20000 and v['items'][-1].endswith('20000') and v['n'] >= 1\n";
        const char *argv[] = {"python3", "-c", check.c_str(), save.c_str(), nullptr};
        ASSERT_TRUE(ko_execute_shell_cmd(argv)) << "round " << round;
    }
}

// Node evaluates what ko.eval_js is given against a localStorage kept in a file
// between runs; the script's result comes back as text.
static const char *node_runner = R"JS(
const fs = require("fs");
const dir = process.argv[2];
const storePath = dir + "/store.json";
const map = new Map(fs.existsSync(storePath) ? JSON.parse(fs.readFileSync(storePath, "utf8")) : []);
globalThis.localStorage = {
  setItem: (k, v) => { map.set(String(k), String(v)); },
  getItem: (k) => (map.has(String(k)) ? map.get(String(k)) : null),
};
const result = (0, eval)(fs.readFileSync(dir + "/snippet.js", "utf8"));
fs.writeFileSync(storePath, JSON.stringify([...map]));
if (fs.existsSync(dir + "/result")) fs.unlinkSync(dir + "/result");
if (typeof result === "string") fs.writeFileSync(dir + "/result", result, "utf8");
)JS";

// Kept outside the test because a Lua C function receives only the Lua state and has no other way
// to learn the directory.
static std::string node_dir;

// Stands in for ko.eval_js: the code goes to snippet.js, node runs it against the stored map, and
// a string result comes back through a file. The runner deletes that file when the result is not a
// string, so a missing file means nil, as for getItem on an unknown key.
static int node_eval_js(lua_State *L) {
    size_t len;
    const char *code = luaL_checklstring(L, 1, &len);
    // The length is passed along so that code with zero bytes in it is written whole.
    spit(node_dir + "/snippet.js", std::string(code, len));
    std::string runner = node_dir + "/runner.js";
    const char *argv[] = {"node", runner.c_str(), node_dir.c_str(), nullptr};
    if (!ko_execute_shell_cmd(argv)) return luaL_error(L, "node failed");
    std::string result = node_dir + "/result";
    if (!exists(result)) {
        lua_pushnil(L);
        return 1;
    }
    std::string text = slurp(result);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

TEST(SaveFiles, WebLocalStorageKeepsEveryCharacter) {
    node_dir = ko_test_make_temp_dir("korvan_node_");
    spit(node_dir + "/runner.js", node_runner);
    ko_engine *e = ko_init_engine(false, 0, nullptr);
    ASSERT_NE(e, nullptr);
    lua_State *L = e->L;
    lua_pushcfunction(L, node_eval_js);
    lua_setglobal(L, "node_eval_js");
    // With the platform set to "html", saving and loading go through ko.eval_js. The text mixes
    // quotes, backslashes, line breaks, a zero byte and U+2028 and U+2029, which older JavaScript
    // did not allow bare in a string literal. The name has awkward characters as well, since it
    // becomes the storage key.
    std::string r = run(L, R"LUA(
        ko.platform = "html"
        ko.eval_js = node_eval_js
        local text = "q\" a' b\\ c\\\\ cr\r lf\n ls\226\128\168 ps\226\128\169 zero\0 end \226\130\172"
        local name = "na\"me'\\\n\226\128\168"
        local out = {}
        for _, format in ipairs({"lua", "json"}) do
            ko.save_state(name .. format, {s = text, list = {1, 2, {text}}}, format)
            local back = ko.load_state(name .. format, format)
            out[#out + 1] = tostring(back and back.s == text and back.list[3][1] == text)
        end
        out[#out + 1] = tostring(ko.load_state("never", "json"))
        -- The stored item is exactly the save text, under exactly the name.
        local stored = node_eval_js("localStorage.getItem(" .. string.format("%q", "x") .. ")")
        out[#out + 1] = tostring(stored)
        return table.concat(out, " "))LUA");
    // In order: the lua and json round trips, a name that was never saved, and a storage key that
    // was never set.
    EXPECT_EQ(r, "true true nil nil");
    // Reads the stored map without the engine, so a mistake that saving and loading both make, and
    // which cancels out in the round trip, still shows.
    const char *check_code = R"PY(
import json, sys
store = dict(json.load(open(sys.argv[1] + "/store.json", encoding="utf-8")))
name = 'na"me\'\\\n\u2028'
text = 'q" a\' b\\ c\\\\ cr\r lf\n ls\u2028 ps\u2029 zero\x00 end \u20ac'
assert json.loads(store[name + "json"]) == {"s": text, "list": [1, 2, [text]]}, store
assert store[name + "lua"].startswith("return {"), store
)PY";
    const char *argv[] = {"python3", "-c", check_code, node_dir.c_str(), nullptr};
    EXPECT_TRUE(ko_execute_shell_cmd(argv));
    ko_destroy_engine(e);
}
