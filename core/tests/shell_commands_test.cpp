// The bodies of the granted shell commands that need no window: the application and path sets,
// and the arguments of the event and message calls.

#include "shell/app_commands.hpp"
#include "shell/app_context.hpp"
#include "shell/embedded_files.hpp"
#include "shell/event_args.hpp"
#include "shell/grant.hpp"
#include "shell/message_dialog.hpp"
#include "shell/path_commands.hpp"
#include "shell/window_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace cq::shell {
namespace {

// Built once from probe_page_files and shared by every test. Tests that need other values change a
// copy of it.
const AppContext& context() {
    static const AppContext ctx = build_context(probe_page_files());
    return ctx;
}

TEST(ShellCommands, EveryGrantedKeyOfTheAnsweredSetsHasABody) {
    int bodies = 0;
    for (const auto& [key, entries] : build_grant()) {
        const auto bar = key.find('|');
        // Skips the key's first 7 characters, reads the facility up to '|', and takes the command
        // after it. Keys of other facilities are neither checked nor counted.
        const auto facility = key.substr(7, bar - 7);
        const auto command = key.substr(bar + 1);
        if (facility == "app") {
            EXPECT_NE(find_app_command(command), nullptr) << key;
        } else if (facility == "path") {
            EXPECT_NE(find_path_command(command), nullptr) << key;
        } else if (facility == "window") {
            EXPECT_NE(find_window_command(command), nullptr) << key;
        } else {
            continue;
        }
        ++bodies;
    }
    // 8 app bodies, 8 path bodies and 28 window bodies: the app and path counts match the 8
    // commands of each case table below.
    EXPECT_EQ(bodies, 8 + 8 + 28);
    // Window commands that change a window have no body, granted or not.
    for (const char* cmd : {"set_title", "set_size", "hide", "close", "maximize", "minimize"}) {
        EXPECT_EQ(find_window_command(cmd), nullptr) << cmd;
    }
    EXPECT_EQ(find_app_command("exit"), nullptr);
    EXPECT_EQ(find_path_command("read"), nullptr);
}

TEST(ShellCommands, NoGrantedKeyIsAdmittedFromAnotherWindow) {
    const auto grant = build_grant();
    for (const auto& [key, entries] : grant) {
        // Every key is refused for the window "checkout", with the last argument both false and
        // true.
        EXPECT_FALSE(grant_admits(grant, key, "checkout", false)) << key;
        EXPECT_FALSE(grant_admits(grant, key, "checkout", true)) << key;
    }
}

TEST(ShellCommands, TheApplicationSetReportsThePackage) {
    // A nullptr value is the JSON null the command must return.
    const std::pair<const char*, Json> cases[] = {
        {"name", "Corvantiquell Desktop"},
        {"version", "0.1.0"},
        {"identifier", "com.corvantiquell.desktop"},
        {"shell_version", "0.1.0"},
        {"bundle_type", nullptr},
        {"supports_multiple_windows", true},
        {"register_listener", nullptr},
        {"remove_listener", nullptr},
    };
    for (const auto& [cmd, expected] : cases) {
        const auto body = find_app_command(cmd);
        ASSERT_NE(body, nullptr) << cmd;
        const auto r = body(context());
        ASSERT_TRUE(r) << cmd;
        EXPECT_EQ(*r, expected) << cmd;
    }
    // The version comes from the parsed package version, not from a second text.
    AppContext other = context();
    other.package.version = SemVer{2, 10, 3};
    other.package.name = "Otro";
    EXPECT_EQ(*find_app_command("version")(other), "2.10.3");
    EXPECT_EQ(*find_app_command("name")(other), "Otro");
    EXPECT_EQ(program_name(context().package), "corvantiquell-desktop");
}

TEST(ShellCommands, PathOperationsWorkOnTheTextAlone) {
    struct Case {
        const char* command;
        const char* args;
        Json value;         // when it succeeds
        const char* error;  // else the start of its text
    };
    const Case cases[] = {
        {"join", R"({"paths":["a","b/","../c","./d"]})", "a/c/d", nullptr},
        {"join", R"({"paths":["/x","","y//z"]})", "/x/y/z", nullptr},
        {"join", R"({"paths":[]})", ".", nullptr},
        {"join", R"({"paths":"a"})", nullptr, "\"paths\" debe ser"},
        {"join", R"({"paths":["a",1]})", nullptr, "\"paths\" debe ser"},
        {"normalize", R"({"path":"/a/./b/../../.."})", "/", nullptr},
        {"normalize", R"({"path":"../a/../../b/"})", "../../b", nullptr},
        {"normalize", R"({"path":""})", ".", nullptr},
        {"normalize", R"({})", nullptr, "falta el texto \"path\""},
        {"resolve", R"({"paths":["a","/b","c"]})", "/b/c", nullptr},
        {"resolve", R"({"paths":["/r","x/..","/s/t",".."]})", "/s", nullptr},
        {"dirname", R"({"path":"/a/b/c.mp4"})", "/a/b", nullptr},
        {"dirname", R"({"path":"/a"})", "/", nullptr},
        {"dirname", R"({"path":"c.mp4"})", ".", nullptr},
        {"dirname", R"({"path":"/"})", nullptr, "la ruta no tiene carpeta superior: /"},
        {"extname", R"({"path":"/a/clip.final.MP4"})", "MP4", nullptr},
        {"extname", R"({"path":"/a/.oculto"})", nullptr, "la ruta no tiene extensión"},
        {"extname", R"({"path":"/a.b/c"})", nullptr, "la ruta no tiene extensión"},
        {"basename", R"({"path":"/a/b/clip.mp4/"})", "clip.mp4", nullptr},
        {"basename", R"({"path":"/a/clip.mp4","ext":".mp4"})", "clip", nullptr},
        {"basename", R"({"path":"/a/.mp4","ext":".mp4"})", ".mp4", nullptr},
        {"basename", R"({"path":"/"})", nullptr, "la ruta no tiene nombre de archivo"},
        {"is_absolute", R"({"path":"/a"})", true, nullptr},
        {"is_absolute", R"({"path":"a/b"})", false, nullptr},
        {"is_absolute", R"({"path":""})", false, nullptr},
        {"resolve_directory", R"({"directory":"temp","path":"x/./y"})", "/tmp/x/y", nullptr},
        {"resolve_directory", R"({"directory":"temp","path":"x/../../etc"})", nullptr,
         "la ruta no puede salir de la carpeta"},
        {"resolve_directory", R"({"directory":"temp","path":"/etc"})", nullptr,
         "la ruta debe ser relativa"},
        {"resolve_directory", R"({"directory":"nada"})", nullptr, "carpeta desconocida"},
        {"resolve_directory", R"({"directory":3})", nullptr, "falta el nombre de la carpeta"},
    };
    // Fixes the temp folder so the resolve_directory cases can expect "/tmp/..."; it stays set for
    // the tests that follow.
    setenv("TMPDIR", "/tmp", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const auto body = find_path_command(c.command);
        ASSERT_NE(body, nullptr);
        const auto r = body(context(), Json::parse(c.args));
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.value);
        } else {
            ASSERT_FALSE(r) << r->dump();
            // Errors are matched by their start only.
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        }
    }
}

TEST(ShellCommands, TheAppDataFolderIsTheProgramsOwn) {
    setenv("CORVANTIQUELL_DATA_DIR", "/datos", 1);
    const auto r = find_path_command("resolve_directory")(
        context(), Json::parse(R"({"directory":"appData","path":"session.json"})"));
    // Unset before the assertions, because a failing ASSERT returns early and would otherwise
    // leave it set for later tests.
    unsetenv("CORVANTIQUELL_DATA_DIR");
    ASSERT_TRUE(r) << r.error();
    // The data folder gets a "Corvantiquell" folder of its own inserted before the relative path.
    EXPECT_EQ(*r, "/datos/Corvantiquell/session.json");
}

TEST(ShellCommands, EventArguments) {
    struct Case {
        const char* args;
        bool with_target;
        const char* error;  // none when it is read
        const char* target;
        const char* payload;
    };
    // The payload is kept as JSON text with its key order, so "b" stays before "a", and an absent
    // payload reads "null". A target is required only when with_target is true, and it may be a
    // label string or an object with "label".
    const Case cases[] = {
        {R"({"event":"mi-evento","payload":{"b":1,"a":"ñ"}})", false, nullptr, nullptr,
         R"({"b":1,"a":"ñ"})"},
        {R"({"event":"app:x/y_z"})", false, nullptr, nullptr, "null"},
        {R"({"event":"a","target":"main","payload":[1]})", true, nullptr, "main", "[1]"},
        {R"({"event":"a","target":{"kind":"Window","label":"checkout"}})", true, nullptr,
         "checkout", "null"},
        {R"({"event":"a"})", true, "falta la ventana de destino del evento", nullptr, nullptr},
        {R"({"event":"a","target":""})", true, "falta la ventana de destino del evento", nullptr,
         nullptr},
        {R"({"event":"con espacio"})", false, "nombre de evento no válido", nullptr, nullptr},
        {R"({"event":""})", false, "nombre de evento no válido", nullptr, nullptr},
        {R"({"event":7})", false, "nombre de evento no válido", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto e = parse_page_event(Json::parse(c.args), c.with_target);
        if (c.error != nullptr) {
            ASSERT_FALSE(e);
            EXPECT_EQ(e.error(), c.error);
            continue;
        }
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e->target.has_value(), c.target != nullptr);
        if (c.target != nullptr) {
            EXPECT_EQ(*e->target, c.target);
        }
        EXPECT_EQ(e->payload_json, c.payload);
    }
}

TEST(ShellCommands, MessageDialogArguments) {
    const auto ok = parse_message_dialog_args(
        Json::parse(R"({"message":"<b>hola</b>","title":"Aviso","kind":"warning"})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->message, "<b>hola</b>");
    EXPECT_EQ(ok->title, "Aviso");
    EXPECT_EQ(ok->type, GTK_MESSAGE_WARNING);
    const auto plain = parse_message_dialog_args(Json::parse(R"({"message":"x"})"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->type, GTK_MESSAGE_INFO);
    for (const char* bad : {R"({})", R"({"message":1})", R"({"message":"x","kind":"ask"})",
                            R"({"message":"x","title":2})"}) {
        EXPECT_FALSE(parse_message_dialog_args(Json::parse(bad))) << bad;
    }
}

}  // namespace
}  // namespace cq::shell
