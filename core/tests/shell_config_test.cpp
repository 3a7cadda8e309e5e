/*
 * Checks the shell's fixed setup with direct calls on literal inputs or the repository's files. It
 * covers the embedded page-file tables and their compressed storage, content types by extension,
 * the capability grant and window-label patterns, and the app context, including its build on a
 * dedicated thread. It also covers child-window argument parsing, bridge-message reading with its
 * depth, memory and shared-count limits, and file-dialog filter parsing. Each test compares
 * results with expected values, and the tests share no state.
 */
#include "shell/app_context.hpp"
#include "shell/bridge_message.hpp"
#include "shell/child_window_options.hpp"
#include "shell/embedded_files.hpp"
#include "shell/file_dialog.hpp"
#include "shell/grant.hpp"
#include "shell/page_scheme.hpp"
#include "state/command_memory.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace cq::shell {
namespace {

namespace fs = std::filesystem;

// Each present page file is in the table under "/" + name and decodes to the file's bytes.
void expect_table_matches(const EmbeddedFiles& table, const fs::path& folder) {
    // Expected keys are built in the fixed order app.js, index.html, style.css, only for files
    // present, so the table must list exactly these keys in this order with nothing extra.
    std::vector<std::string> expected;
    for (const char* name : {"app.js", "index.html", "style.css"}) {
        if (fs::exists(folder / name)) {
            expected.push_back(std::string("/") + name);
        }
    }
    std::vector<std::string> keys;
    // Keys are collected in the table's own order, since the vector comparison below is
    // order-sensitive.
    for (const auto& e : table.entries()) {
        keys.emplace_back(e.key);
    }
    EXPECT_EQ(keys, expected);
    for (const auto& key : expected) {
        auto bytes = table.read(key);
        ASSERT_TRUE(bytes) << key;
        // Dropping the leading "/" turns the key back into a file name, e.g. "/app.js" becomes
        // "app.js" under `folder`.
        EXPECT_EQ(*bytes, test::read_file(folder / key.substr(1))) << key;
    }
    // Lookups must be exact: no case folding, no path normalising, no trailing-slash or query
    // stripping, and a name without the leading "/" is not found.
    for (const char* missing : {"/nope.js", "", "/", "index.html", "/INDEX.HTML", "/../index.html",
                                "/index.html/", "/app.js?x=1"}) {
        EXPECT_FALSE(table.read(missing)) << missing;
    }
}

TEST(EmbeddedFiles, AppPageTableHoldsThePageFilesCompressed) {
    // The application's table must match the page files in the repository's src folder.
    expect_table_matches(app_page_files(), fs::path(CQ_REPO_DIR) / "src");
}

TEST(EmbeddedFiles, FixtureTableHoldsExactlyThreeFiles) {
    const auto& table = probe_page_files();
    // The size is asserted first, so the helper's comparison then covers every entry of this
    // table.
    ASSERT_EQ(table.entries().size(), 3u);
    expect_table_matches(table, fs::path(CQ_SOURCE_DIR) / "tests/shell/page");
    // Stored compressed, not as plain text.
    const auto* e = table.find("/index.html");
    ASSERT_NE(e, nullptr);
    // The raw stored bytes differ from what `read` returns, so the entry holds encoded data rather
    // than the file text.
    EXPECT_NE(std::string(e->data.begin(), e->data.end()), *table.read("/index.html"));
}

TEST(EmbeddedFiles, BrokenStreamsDoNotDecode) {
    const auto* e = probe_page_files().find("/app.js");
    ASSERT_NE(e, nullptr);
    // Half of a valid stream must not decode, and neither may a complete stream followed by one
    // extra byte, so decoding needs the input to end exactly where the stream does.
    EXPECT_FALSE(brotli_decode(e->data.first(e->data.size() / 2)));  // cut short
    std::vector<unsigned char> trailing(e->data.begin(), e->data.end());
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decode(trailing));
    const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
    // Four 0xff bytes are not a valid stream at all.
    EXPECT_FALSE(brotli_decode(junk));
}

TEST(PageScheme, ContentTypesFollowTheExtension) {
    // An unknown extension falls back to the generic binary type.
    EXPECT_EQ(content_type_for("/index.html"), "text/html");
    EXPECT_EQ(content_type_for("/style.css"), "text/css");
    EXPECT_EQ(content_type_for("/app.js"), "text/javascript");
    EXPECT_EQ(content_type_for("/data.bin"), "application/octet-stream");
}

TEST(Grant, HoldsTheCapabilityKeysForTheMainWindowOnly) {
    const auto grant = build_grant();
    // 96 keys, each shaped as "plugin:" plus a name, '|', and a command.
    EXPECT_EQ(grant.size(), 96u);
    for (const auto& [key, entries] : grant) {
        EXPECT_TRUE(key.starts_with("plugin:") && key.find('|') != std::string::npos) << key;
        ASSERT_EQ(entries.size(), 1u) << key;
        // Every key holds a single entry limited to local pages, the window labelled "main" and no
        // webview pattern.
        EXPECT_TRUE(entries[0].local_only);
        EXPECT_EQ(entries[0].window_patterns, std::vector<std::string>{"main"});
        EXPECT_TRUE(entries[0].webview_patterns.empty());
    }
}

TEST(Grant, AdmitsOnlyGrantedKeysFromTheMainWindowsLocalPage) {
    const auto grant = build_grant();
    for (const char* key :
         {"plugin:dialog|open", "plugin:dialog|message", "plugin:dialog|save",
          "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
          "plugin:event|emit_to", "plugin:webview|create_webview_window", "plugin:window|title",
          "plugin:window|inner_size", "plugin:app|version", "plugin:path|join", "plugin:tray|new",
          "plugin:menu|popup", "plugin:image|rgba", "plugin:resources|close"}) {
        // A key is admitted only for the exact label "main" with the local flag set; "mainx" shows
        // there is no prefix matching, and an empty label is refused.
        EXPECT_TRUE(grant_admits(grant, key, "main", true)) << key;
        EXPECT_FALSE(grant_admits(grant, key, "checkout", true)) << key;
        EXPECT_FALSE(grant_admits(grant, key, "main", false)) << key;
        EXPECT_FALSE(grant_admits(grant, key, "mainx", true)) << key;
        EXPECT_FALSE(grant_admits(grant, key, "", true)) << key;
    }
    for (const char* key :
         {"plugin:window|set_title", "plugin:window|set_size", "plugin:window|set_position",
          "plugin:window|hide", "plugin:window|show", "plugin:window|close",
          "plugin:window|destroy", "plugin:webview|create_webview", "plugin:fs|read_file",
          "plugin:shell|open", "plugin:dialog|ask", "plugin:dialog|Open", "plugin:dialog|open ",
          "get_pricing_plans", ""}) {
        // Keys outside the grant are refused even for main's local page; differences of case or a
        // trailing space count as different keys.
        EXPECT_FALSE(grant_admits(grant, key, "main", true)) << key;
    }
}

TEST(Grant, WindowPatterns) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    };
    for (const auto& c :
         {Case{"main", "main", true}, Case{"main", "Main", false}, Case{"main", "main2", false},
          Case{"main", "", false}, Case{"*", "checkout", true}, Case{"chk*", "chkout", true},
          Case{"a*b*c", "axxbyyc", true}, Case{"a*b*c", "axxbyy", false}}) {
        // Matching is whole-label and case-sensitive, and '*' spans any run of characters; "a*b*c"
        // fails on "axxbyy" because the label must end in 'c'.
        EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
    }
}

TEST(AppContext, HoldsTheFixedConfiguration) {
    const auto ctx = build_context(probe_page_files());
    EXPECT_EQ(ctx.product_name, "Corvantiquell Desktop");
    EXPECT_EQ(ctx.version, "0.1.0");
    EXPECT_EQ(ctx.identifier, "com.corvantiquell.desktop");
    EXPECT_EQ(ctx.package.name, "Corvantiquell Desktop");
    // The braces are wrapped in parentheses so the commas inside them do not split the macro's
    // arguments.
    EXPECT_EQ(ctx.package.version, (SemVer{0, 1, 0}));
    EXPECT_EQ(ctx.package.authors, "you");
    EXPECT_EQ(ctx.package.package_name, "app");
    ASSERT_EQ(ctx.windows.size(), 1u);
    const auto& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Corvantiquell");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.width, 800);
    EXPECT_EQ(w.height, 600);
    EXPECT_TRUE(ctx.script_bridge);
    EXPECT_EQ(ctx.page_folder, "../src");
    EXPECT_EQ(ctx.bundle_icons.size(), 5u);
    // The context stores the address of the table it was given, so it is compared as a pointer.
    EXPECT_EQ(ctx.files, &probe_page_files());
    EXPECT_EQ(ctx.grant.size(), 96u);
    EXPECT_EQ(ctx.page_scripts.size(), 2u);
}

TEST(AppContext, DefaultIconIsTheFirstImageOfTheIconGroup) {
    const auto ctx = build_context(probe_page_files());
    ASSERT_TRUE(ctx.default_icon);
    EXPECT_EQ(ctx.default_icon->width, 32);
    EXPECT_EQ(ctx.default_icon->height, 32);
    // 32 × 32 pixels × 4 RGBA bytes = 4096.
    EXPECT_EQ(ctx.default_icon->rgba.size(), 4096u);

    // The .ico's first directory entry: 32 px, stored as PNG.
    const auto ico = test::read_file(fs::path(CQ_SOURCE_DIR) / "icons/icon.ico");
    // 22 bytes is the 6-byte ICO header plus the first 16-byte directory entry. Byte 4 is the
    // image count, byte 6 the first entry's width, offset 14 its data size and offset 18 its data
    // offset.
    ASSERT_GE(ico.size(), 22u);
    auto u32 = [&](size_t at) {
        std::uint32_t v;
        std::memcpy(&v, ico.data() + at, 4);
        return v;
    };
    EXPECT_EQ(static_cast<unsigned char>(ico[4]), 6);  // six images
    EXPECT_EQ(static_cast<unsigned char>(ico[6]), 32);
    // substr(offset, size) cuts out the first image's PNG bytes, whose decoded pixels must equal
    // the default icon's.
    const auto first = decode_png(std::string_view(ico).substr(u32(18), u32(14)));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rgba, ctx.default_icon->rgba);
}

TEST(AppContext, SemVer) {
    EXPECT_EQ(parse_semver("0.1.0"), (SemVer{0, 1, 0}));
    EXPECT_EQ(parse_semver("10.20.30"), (SemVer{10, 20, 30}));
    for (const char* bad :
         {"", "0.1", "0.1.0.0", "01.1.0", "0.1.0-rc1", "0.1.0+b", "a.b.c", " 0.1.0", "-1.0.0"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
}

TEST(AppContext, BuiltOnItsOwnEightMebibyteThread) {
    const pthread_t caller = pthread_self();
    size_t stack = 0;
    char name[32] = {};
    bool other_thread = false;
    // The callback runs on the context thread and records whether that thread differs from the
    // caller, its stack size and its name.
    auto ctx = run_context_thread([&] {
        other_thread = !pthread_equal(pthread_self(), caller);
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
        return build_context(probe_page_files());
    });
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(other_thread);
    // At least the requested size, since the size the thread reports may be larger.
    EXPECT_GE(stack, kContextStackSize);
    EXPECT_STREQ(name, "cq-app-context");
    EXPECT_EQ(ctx->windows.at(0).label, "main");
}

TEST(AppContext, AFailureWhileBuildingIsReported) {
    std::string what;
    // An exception thrown by the builder comes back as ContextThreadError::failed, with its
    // message written through the optional out pointer.
    auto ctx = run_context_thread([]() -> AppContext { throw std::runtime_error("roto"); }, &what);
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error(), ContextThreadError::failed);
    EXPECT_EQ(what, "roto");
}

TEST(ChildWindow, OnlyWebAddressesAndValidLabels) {
    auto ok = parse_child_window_args(Json::parse(
        R"({"label":"checkout","options":{"url":"https://pay.example/s/1","title":"Pago","width":500,"height":700.5}})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->label, "checkout");
    EXPECT_EQ(ok->url, "https://pay.example/s/1");
    EXPECT_EQ(ok->title, "Pago");
    EXPECT_EQ(ok->width, 500);
    // A fractional height of 700.5 is cut to 700; a missing width and height give 800 and 600.
    EXPECT_EQ(ok->height, 700);
    auto defaults = parse_child_window_args(
        Json::parse(R"({"label":"c","options":{"url":"http://127.0.0.1:1/"}})"));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->width, 800);
    EXPECT_EQ(defaults->height, 600);

    // Refused: any scheme other than http or https (the app's own included), a URL with no host, a
    // missing or non-string url, the label "main", an empty label or one with a space, a missing
    // label, a zero width, wrong-typed fields, and options that are not an object.
    for (const char* bad : {
             R"({"label":"checkout","options":{"url":"file:///etc/passwd"}})",
             R"x({"label":"checkout","options":{"url":"javascript:alert(1)"}})x",
             R"({"label":"checkout","options":{"url":"corvantiquell://localhost/index.html"}})",
             R"({"label":"checkout","options":{"url":"data:text/html,hi"}})",
             R"({"label":"checkout","options":{"url":"https://"}})",
             R"({"label":"checkout","options":{"url":"not a url"}})",
             R"({"label":"checkout","options":{}})",
             R"({"label":"checkout","options":{"url":5}})",
             R"({"label":"main","options":{"url":"https://a.example/"}})",
             R"({"label":"","options":{"url":"https://a.example/"}})",
             R"({"label":"a b","options":{"url":"https://a.example/"}})",
             R"({"options":{"url":"https://a.example/"}})",
             R"({"label":"c","options":{"url":"https://a.example/","width":0}})",
             R"({"label":"c","options":{"url":"https://a.example/","height":"600"}})",
             R"({"label":"c","options":{"url":"https://a.example/","title":3}})",
             R"({"label":"c","options":"https://a.example/"})",
         }) {
        auto r = parse_child_window_args(Json::parse(bad));
        EXPECT_FALSE(r) << bad;
        if (!r) {
            // Every refusal must carry some error text.
            EXPECT_FALSE(r.error().empty());
        }
    }
}

TEST(BridgeMessage, ReadsCallsWithTheRecordsDepthLimit) {
    using test::nested_json;
    const std::string invalid = "mensaje del puente no válido";
    const std::string too_deep = invalid + ": anidamiento de más de 128 niveles";
    const std::string not_object = "argumentos no válidos para echo: se esperaba un objeto";
    // {"cmd":"echo","args":{"a":X}} nests two levels more than X.
    auto with_arg = [](const std::string& x) { return R"({"cmd":"echo","args":{"a":)" + x + "}}"; };
    struct Case {
        std::string message;
        std::string error;  // empty: read, with the arguments unchanged
    };
    const std::string deep = nested_json(100'000);
    std::string dense = "[{}";
    // About 16 MiB of tiny objects: short text, but a large in-memory tree, so the 160 MiB
    // estimate refuses it. A single 16 MiB string further down is read, so the limit follows the
    // estimated memory, not the text length.
    while (dense.size() < (std::size_t{16} << 20)) {
        dense += ",{},{},{},{},{},{},{},{}";
    }
    dense += "]";
    // Depth is judged before the shape of the args: args that are not an object and stay within
    // the limit report not_object, while one level deeper reports too_deep. Trailing text, an
    // embedded NUL and a leading UTF-8 byte-order mark all make the message invalid.
    const Case cases[] = {
        {with_arg(nested_json(125)), ""},
        {with_arg(nested_json(126)), ""},
        {with_arg(nested_json(126, "", true)), ""},
        {with_arg(nested_json(126, R"("x")")), ""},
        {with_arg(nested_json(127)), too_deep},
        {with_arg(nested_json(127, "", true)), too_deep},
        {with_arg(deep), too_deep},
        {with_arg(nested_json(100'000, "", true)), too_deep},
        // Arguments that are no object: the depth is told first.
        {R"({"cmd":"echo","args":)" + nested_json(127) + "}", not_object},
        {R"({"cmd":"echo","args":)" + nested_json(128) + "}", too_deep},
        // Too deep anywhere in the message, before or after the command name.
        {R"({"x":)" + deep + R"(,"cmd":"echo","args":{}})", too_deep},
        {R"({"cmd":"echo","args":{},"x":)" + deep + "}", too_deep},
        {deep, invalid},
        // What the message would take in memory is told whatever its shape.
        {with_arg(dense), invalid + ": ocupa más de 160 MiB en memoria"},
        {dense, invalid + ": ocupa más de 160 MiB en memoria"},
        {with_arg('"' + std::string(std::size_t{16} << 20, 'a') + '"'), ""},
        {deep.substr(0, deep.size() - 1), invalid},
        {R"({"cmd":"echo","args":{"a":)" + deep.substr(1), invalid},
        {R"({"cmd":"echo"})", ""},
        {R"({"cmd":"echo","args":null})", ""},
        {R"({"cmd":"echo","args":{"n":-0,"t":"ñ"}})", ""},
        {R"({"cmd":"echo","args":5})", not_object},
        {R"({"cmd":"echo","args":[]})", not_object},
        {R"({"cmd":5})", invalid},
        {R"({"args":{}})", invalid},
        {"not json", invalid},
        {"", invalid},
        {R"({"cmd":"echo"} x)", invalid},
        {std::string(R"({"cmd":"echo"})") + '\0' + "x", invalid},
        {"\xEF\xBB\xBF"
         R"({"cmd":"echo"})",
         invalid},
    };
    for (const auto& c : cases) {
        const std::string shown = c.message.substr(0, 80);
        auto call = read_bridge_message(c.message);
        if (!c.error.empty()) {
            ASSERT_FALSE(call) << shown;
            EXPECT_EQ(call.error(), c.error) << shown;
            continue;
        }
        ASSERT_TRUE(call) << shown << ": " << call.error();
        EXPECT_EQ(call->cmd, "echo");
        // A missing or null "args" must read as an empty object; otherwise the args must equal the
        // parsed original, including -0 and non-ASCII text.
        const auto original = Json::parse(c.message);
        const Json args = original.contains("args") && !original["args"].is_null()
                              ? original["args"]
                              : Json::object();
        EXPECT_EQ(call->args, args) << shown;
    }
}

// Page calls count what they hold with the core's other commands: a message that does not fit
// beside them is refused with its own text, and a call read keeps its part until it goes.
TEST(BridgeMessage, CallsShareTheCommandsMemoryCount) {
    // One counter shared by every read below; each call read reserves its bytes in it and holds
    // them through call->memory.
    CommandMemory memory;
    const std::string message = R"({"cmd":"update_password","args":{"newPassword":")" +
                                std::string(std::size_t{15} << 20, 'p') + R"("}})";
    std::vector<BridgeCall> in_flight;
    for (;;) {
        // Each message carries about 15 MiB, and reads repeat until the counter refuses one.
        auto call = read_bridge_message(message, memory);
        if (!call) {
            EXPECT_EQ(call.error(),
                      "mensaje del puente rechazado: las órdenes en curso ya ocupan demasiada "
                      "memoria");
            break;
        }
        EXPECT_EQ(call->cmd, "update_password");
        // The reservation exceeds the raw 15 MiB payload.
        EXPECT_GT(call->memory.bytes(), std::size_t{15} << 20);
        // Moving the call into the vector keeps its reservation alive.
        in_flight.push_back(std::move(*call));
        // A fatal bound, so a counter that never refuses ends the test instead of looping forever.
        ASSERT_LT(in_flight.size(), 10u);
    }
    EXPECT_GE(in_flight.size(), 1u);
    const std::size_t held = memory.held();
    // A small call still fits.
    auto small = read_bridge_message(R"({"cmd":"get_profile"})", memory);
    ASSERT_TRUE(small) << small.error();
    // A small call still fits, and the total grows by exactly its own bytes.
    EXPECT_EQ(memory.held(), held + small->memory.bytes());
    in_flight.clear();
    // Destroying the large calls releases their reservations, leaving only the small call's.
    EXPECT_EQ(memory.held(), small->memory.bytes());
    // With that memory released, the large message fits again.
    EXPECT_TRUE(read_bridge_message(message, memory));
}

TEST(FileDialog, NamedFiltersMatchEitherCase) {
    auto o = parse_file_dialog_options(Json::parse(
        R"({"multiple":false,"directory":false,"filters":[{"name":"Vídeo","extensions":["mp4","MOV","webm"]},{"name":"Todo","extensions":["*"]}]})"));
    ASSERT_TRUE(o) << o.error();
    ASSERT_EQ(o->filters.size(), 2u);
    EXPECT_EQ(o->filters[0].name, "Vídeo");
    // Each extension becomes a case-insensitive glob built letter by letter, e.g. "mp4" becomes
    // "*.[mM][pP]4"; the digit stays bare and "*" alone stays "*".
    EXPECT_EQ(o->filters[0].patterns,
              (std::vector<std::string>{"*.[mM][pP]4", "*.[mM][oO][vV]", "*.[wW][eE][bB][mM]"}));
    EXPECT_EQ(o->filters[1].patterns, std::vector<std::string>{"*"});
    // A '?' is bracketed, so the glob matches it only as itself.
    EXPECT_EQ(extension_pattern("a?b"), "*.[aA][?][bB]");
    EXPECT_TRUE(parse_file_dialog_options(Json::object()));
    // An empty object and JSON null both give default options.
    EXPECT_TRUE(parse_file_dialog_options(Json(nullptr)));

    for (const char* bad :
         {R"({"multiple":"yes"})", R"({"filters":"x"})", R"({"filters":[{"name":"a"}]})",
          R"({"filters":[{"name":"a","extensions":[1]}]})",
          R"({"filters":[{"name":"a","extensions":[""]}]})", R"([1])"}) {
        // Refused: wrong-typed fields, a filter without extensions, non-string or empty
        // extensions, and an array in place of an object.
        EXPECT_FALSE(parse_file_dialog_options(Json::parse(bad))) << bad;
    }
}

}  // namespace
}  // namespace cq::shell
