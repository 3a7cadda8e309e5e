// Real-window tests: the GUI programs under a private X server.

#include "shell/gui_program.hpp"
#include "shell/x_session.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

namespace cq::test {
namespace {

namespace fs = std::filesystem;

const char* const kChildPage =
    "<!DOCTYPE html><html><head><title>x</title></head><body>pago<script>"
    "fetch('/report?bridge=' + typeof window.cqShell + '&handler=' + typeof (window.webkit && "
    "window.webkit.messageHandlers && window.webkit.messageHandlers.cqShell));"
    "</script></body></html>";

TEST(ShellWindow, BridgeAnswersTheEmbeddedPageAndChildWindowsGetNoBridge) {
    XServer x;
    SessionBus bus;
    TinyHttp http({{"/child", kChildPage}, {"/report", ""}});
    Gui gui(x, bus, "corvantiquell-probe", {},
            {{"CQ_PROBE_CHILD_URL", "http://127.0.0.1:" + std::to_string(http.port()) + "/child"},
             {"CQ_PROBE_DIALOG", "1"}});
    ASSERT_TRUE(gui.line("[probe] done")) << "page did not finish";

    // The plan list comes from the core's own dispatcher (answered at once); only its start is
    // checked here.
    auto lines = gui.proc->out_lines();
    lines.erase(std::find(lines.begin(), lines.end(), "[probe] done") + 1, lines.end());
    std::string plans_line;
    for (auto& l : lines) {
        if (l.starts_with("[probe] sync:")) {
            plans_line = l.substr(13);
            EXPECT_TRUE(plans_line.starts_with(R"(ok:[{"id":"free","name":"Free")")) << l;
        }
    }
    const std::vector<std::string> expected = {
        "[probe] bridge:object:true",
        R"([probe] echo:ok:{"s":"ñ—","n":7,"l":[1,null]})",
        "[probe] fail:err:string:UNAUTHENTICATED: no hay",
        "[probe] unknown:err:string:comando desconocido: Echo ",
        "[probe] sync:" + plans_line,
        "[probe] refused:err:string:comando del shell no permitido: plugin:window|set_title "
        "(ventana \"main\")",
        "[probe] badargs:err:string:argumentos no válidos para echo: se esperaba un objeto",
        R"([probe] event:{"event":"probe-event","payload":{"n":1,"t":"á"}})",
        "[probe] notfound:404",
        "[probe] css:text/css:56",
        "[probe] file-window:err:string:solo se pueden abrir direcciones http o https en una "
        "ventana",
        "[probe] child:ok:undefined",
        "[probe] dialog:err:string:opciones del diálogo no válidas",
        "[probe] done",
    };
    EXPECT_EQ(lines, expected);

    // The checkout window opens with its page, which sees no bridge at all.
    EXPECT_TRUE(http.wait_request(
        [](const std::string& t) { return t == "/report?bridge=undefined&handler=undefined"; }));
    std::vector<Window> child;
    ASSERT_TRUE(wait_until([&] {
        child = x.windows_named("Checkout");
        return child.size() == 1 && x.viewable(child[0]);
    }));
    EXPECT_EQ(x.size(child[0]), std::make_pair(500, 400));
    // Closing it only hides it.
    x.request_close(child[0]);
    EXPECT_TRUE(wait_until([&] { return !x.viewable(child[0]); }));

    // Asked for again, the hidden window comes back with the new address, title and size.
    kill(gui.proc->pid(), SIGUSR2);
    EXPECT_TRUE(gui.line("[probe] reopen:ok:undefined"));
    EXPECT_TRUE(gui.line("[probe] pong:1:worker"));
    EXPECT_TRUE(wait_until([&] {
        return x.windows_named("Checkout 2") == child && x.viewable(child[0]) &&
               x.size(child[0]) == std::make_pair(520, 420);
    }));
    EXPECT_TRUE(http.wait_request([](const std::string& t) { return t == "/child?again=1"; }));

    // The main view never left the app (the ping above was answered after both attempts).
    EXPECT_FALSE(http.wait_request(
        [](const std::string& t) { return t.starts_with("/escape") || t.starts_with("/popup"); },
        0ms));

    // The file dialog answers the chosen path; the filter matches either letter case.
    const auto clip = gui.dir.path() / "partida.MP4";
    write_file(clip, "video");
    std::vector<Window> dialog;
    ASSERT_TRUE(wait_until([&] {
        dialog = x.windows_named("Abrir");
        return dialog.size() == 1 && x.viewable(dialog[0]);
    }));
    EXPECT_EQ(x.xdotool({"windowfocus", std::to_string(dialog[0])}), 0);
    EXPECT_EQ(x.xdotool({"key", "ctrl+l"}), 0);
    EXPECT_EQ(x.xdotool({"type", "--delay", "20", clip.string()}), 0);
    // The chooser takes the typed name only once it has looked the folder up: press Return
    // until it answers.
    const std::string picked = "[probe] picked:ok:\"" + clip.string() + "\"";
    EXPECT_TRUE(wait_until([&] {
        if (gui.proc->wait_line([&](const std::string& l) { return l == picked; }, 500ms)) {
            return true;
        }
        x.xdotool({"key", "Return"});
        return false;
    })) << "no path picked";

    Window main = the_main_window(x);
    EXPECT_EQ(x.size(main), std::make_pair(800, 600));

    kill(gui.proc->pid(), SIGINT);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
    EXPECT_TRUE(gui.line("[probe] exit steps ran"));
}

TEST(ShellWindow, CloseHidesAndTheTrayBringsTheWindowBackOrQuits) {
    XServer x;
    SessionBus bus;
    FakeTray tray(x.display(), 1200, 0);
    Gui gui(x, bus, "corvantiquell-probe");
    ASSERT_TRUE(gui.line("[probe] done"));
    const auto icon = tray.wait_docked();
    ASSERT_TRUE(icon) << "no tray icon docked";
    // The icon has no title of its own.
    for (const auto& name : x.names(*icon)) {
        EXPECT_EQ(name, "");
    }
    Window main = the_main_window(x);
    // Close hides; the program keeps running and its page keeps answering events.
    x.request_close(main);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
    EXPECT_TRUE(gui.proc->running());
    kill(gui.proc->pid(), SIGUSR2);
    EXPECT_TRUE(gui.line("[probe] pong:1:worker"));

    auto open_menu = [&] {
        EXPECT_EQ(x.xdotool({"mousemove", "1206", "6", "click", "3"}), 0);
        return wait_until([&] { return !x.popups().empty(); });
    };
    auto menu_closed = [&] { return wait_until([&] { return x.popups().empty(); }); };

    // A single left click does nothing; a right click opens the menu (and, X being ordered,
    // shows the single click was handled by then).
    EXPECT_EQ(x.xdotool({"mousemove", "1206", "6", "click", "1"}), 0);
    ASSERT_TRUE(open_menu());
    EXPECT_FALSE(x.viewable(main));
    EXPECT_EQ(x.xdotool({"key", "Escape"}), 0);
    ASSERT_TRUE(menu_closed());

    // A double click shows the window.
    EXPECT_EQ(x.xdotool({"mousemove", "1206", "6", "click", "--repeat", "2", "--delay", "80", "1"}),
              0);
    EXPECT_TRUE(wait_until([&] { return x.viewable(main); }));

    // "Abrir Corvantiquell" (first item) shows it again after another close.
    x.request_close(main);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
    ASSERT_TRUE(open_menu());
    EXPECT_EQ(x.xdotool({"key", "Down", "Return"}), 0);
    EXPECT_TRUE(wait_until([&] { return x.viewable(main); }));
    ASSERT_TRUE(menu_closed());

    // "Salir" (second item) runs the exit steps and ends with 0.
    ASSERT_TRUE(open_menu());
    EXPECT_EQ(x.xdotool({"key", "Down", "Down", "Return"}), 0);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
    EXPECT_TRUE(gui.line("[probe] exit steps ran"));
}

TEST(ShellWindow, TheProgramShowsOneMainWindowMinimisesOnCloseWithoutATrayAndEndsOnSigterm) {
    XServer x;
    SessionBus bus;
    IconifyRequests iconify(x.display());
    Gui gui(x, bus, "corvantiquell");
    Window main = the_main_window(x);
    EXPECT_EQ(x.size(main), std::make_pair(800, 600));
    // The page, served from the binary alone, renders (a blank view has a handful of colours).
    EXPECT_TRUE(wait_until([&] {
        Child shot(
            {"import", "-window", "root", "-crop", "800x600+0+0", "-format", "%k\n", "info:"},
            x.env());
        shot.wait_exit();
        auto colours = shot.wait_line([](const std::string&) { return true; }, 5s);
        return colours && std::atoi(colours->c_str()) > 50;
    }));
    // No tray of any kind: closing minimises, so the window stays reachable.
    x.request_close(main);
    EXPECT_TRUE(iconify.wait(main));
    EXPECT_TRUE(x.viewable(main));
    EXPECT_EQ(x.windows_named("Corvantiquell").size(), 1u);
    EXPECT_TRUE(gui.proc->running());
    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
}

TEST(ShellWindow, AContextFailureEndsWith101AndNoWindow) {
    XServer x;
    SessionBus bus;
    Gui gui(x, bus, "corvantiquell-probe", {"--fail-context"});
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 101);
    std::vector<std::string> err;
    EXPECT_TRUE(wait_until([&] {
        err = gui.proc->err_lines();
        return !err.empty();
    }));
    ASSERT_EQ(err.size(), 1u);
    EXPECT_NE(err[0].find("context"), std::string::npos) << err[0];
    EXPECT_TRUE(x.windows_named("Corvantiquell").empty());
}

}  // namespace
}  // namespace cq::test
