// The tray on a private session bus and X server: a StatusNotifier item where the test's own
// watcher offers a host, the XEmbed icon where only an XEmbed tray exists, and a main window
// that stays reachable where there is neither.

#include "shell/app_context.hpp"
#include "shell/embedded_files.hpp"
#include "shell/gui_program.hpp"
#include "shell/sni_watcher.hpp"
#include "shell/x_session.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace cq::test {
namespace {

namespace fs = std::filesystem;

// The top-level labels of a "menu id:label:enabled:visible|..." answer, with their flags.
std::vector<std::string> menu_entries(const std::string& answer) {
    std::vector<std::string> entries;
    std::stringstream in(answer.substr(answer.find(' ') + 1));
    std::string entry;
    while (std::getline(in, entry, '|')) {
        entries.push_back(entry.substr(entry.find(':') + 1));
    }
    return entries;
}

// An RGBA image's pixels as a StatusNotifier pixmap carries them (ARGB, network byte order),
// in hex.
std::string argb_hex(const std::vector<unsigned char>& rgba) {
    std::string hex;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        for (const unsigned char byte : {rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]}) {
            hex += fmt::format("{:02x}", byte);
        }
    }
    return hex;
}

TEST(ShellTray, TheStatusNotifierItemCarriesTheIconAndTheMenuAndItsActionsWork) {
    XServer x;
    SessionBus bus;
    SniWatcher watcher(bus);
    FakeTray xembed(x.display(), 1200, 0);
    Gui gui(x, bus, "corvantiquell-probe");
    ASSERT_TRUE(gui.line("[probe] done"));
    const Window main = the_main_window(x);
    ASSERT_TRUE(watcher.wait_items(1)) << "no item registered";
    // One item, and no XEmbed icon beside it.
    EXPECT_FALSE(xembed.wait_docked(1s));
    EXPECT_EQ(watcher.items(), 1);

    // The icon's pixels are the default window icon's, in a folder of this user only and as
    // the item's pixmap.
    const auto icon = watcher.ask("icon");
    ASSERT_TRUE(icon && icon->starts_with("icon /")) << icon.value_or("no answer");
    const fs::path file = icon->substr(5);
    const auto shown = shell::decode_png(read_file(file));
    const auto expected = shell::build_context(shell::app_page_files()).default_icon;
    ASSERT_TRUE(shown && expected);
    EXPECT_EQ(std::make_pair(shown->width, shown->height), std::make_pair(32, 32));
    EXPECT_EQ(shown->rgba, expected->rgba);
    struct stat st {};
    ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(watcher.ask("pixmap"), "pixmap 32 32 " + argb_hex(expected->rgba));

    // No title, no tooltip, and not a menu-only item.
    const std::pair<const char*, const char*> properties[] = {
        {"Title", R"("")"},
        {"ToolTip", R"(["", [], "", ""])"},
        {"ItemIsMenu", "false"},
        {"Status", R"("Active")"},
    };
    for (const auto& [name, value] : properties) {
        EXPECT_EQ(watcher.ask(fmt::format("prop {}", name)),
                  fmt::format("prop {} {}", name, value));
    }

    const auto menu = watcher.ask("menu");
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu_entries(*menu),
              (std::vector<std::string>{"Abrir Corvantiquell:True:True", "Salir:True:True"}))
        << *menu;

    // Close hides; the program keeps answering.
    x.request_close(main);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
    kill(gui.proc->pid(), SIGUSR2);
    EXPECT_TRUE(gui.line("[probe] pong:1:worker"));

    // The left click is answered and does nothing: the window stays hidden and no menu opens
    // (the page's answer to a ping shows the main loop went on past it).
    EXPECT_EQ(watcher.ask("call Activate 10 10"), "called Activate");
    kill(gui.proc->pid(), SIGUSR2);
    EXPECT_TRUE(gui.line("[probe] pong:2:worker"));
    EXPECT_FALSE(x.viewable(main));
    EXPECT_TRUE(x.popups().empty());

    // The middle click shows the window, as the double click does on the XEmbed icon.
    EXPECT_EQ(watcher.ask("call SecondaryActivate 10 10"), "called SecondaryActivate");
    EXPECT_TRUE(wait_until([&] { return x.viewable(main); }));

    // A host that asks the item for its menu gets it shown there; "Abrir Corvantiquell" (the
    // first item) shows the window after another close.
    x.request_close(main);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
    EXPECT_EQ(watcher.ask("call ContextMenu 100 100"), "called ContextMenu");
    ASSERT_TRUE(wait_until([&] { return !x.popups().empty(); })) << "no menu shown";
    EXPECT_EQ(x.xdotool({"key", "Down", "Return"}), 0);
    EXPECT_TRUE(wait_until([&] { return x.viewable(main); }));
    EXPECT_TRUE(wait_until([&] { return x.popups().empty(); }));

    // The exported menu's "Abrir Corvantiquell" shows it after another close.
    x.request_close(main);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
    EXPECT_EQ(watcher.ask("click Abrir Corvantiquell"), "clicked");
    EXPECT_TRUE(wait_until([&] { return x.viewable(main); }));

    // "Salir" runs the exit steps and ends with 0.
    EXPECT_EQ(watcher.ask("click Salir"), "clicked");
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
    EXPECT_TRUE(gui.line("[probe] exit steps ran"));
    EXPECT_EQ(watcher.items(), 1);
}

TEST(ShellTray, WithoutAnyTrayCloseMinimisesAndATrayThatComesLaterTakesTheIcon) {
    XServer x;
    SessionBus bus;
    IconifyRequests iconify(x.display());
    Gui gui(x, bus, "corvantiquell-probe");
    ASSERT_TRUE(gui.line("[probe] done"));
    const Window main = the_main_window(x);

    // Neither tray: close minimises; the window stays mapped and the program answers.
    x.request_close(main);
    EXPECT_TRUE(iconify.wait(main));
    EXPECT_TRUE(x.viewable(main));
    kill(gui.proc->pid(), SIGUSR2);
    EXPECT_TRUE(gui.line("[probe] pong:1:worker"));

    std::optional<FakeTray> xembed;
    {
        // A StatusNotifier host appears: the item comes, and close hides again.
        SniWatcher watcher(bus);
        ASSERT_TRUE(watcher.wait_items(1)) << "no item registered";
        x.request_close(main);
        ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
        EXPECT_EQ(watcher.ask("call SecondaryActivate 0 0"), "called SecondaryActivate");
        EXPECT_TRUE(wait_until([&] { return x.viewable(main); }));
        // An XEmbed tray beside it gets nothing while the host is there.
        xembed.emplace(x.display(), 1200, 0);
        EXPECT_FALSE(xembed->wait_docked(1s));
    }

    // The host goes: the icon moves to the XEmbed tray, and close still hides.
    ASSERT_TRUE(xembed->wait_docked()) << "no XEmbed icon after the host went";
    x.request_close(main);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
    EXPECT_FALSE(iconify.wait(main, 0ms));
    EXPECT_TRUE(gui.proc->running());

    // A watcher that comes again gets the item anew, and the item answers there.
    SniWatcher again(bus);
    ASSERT_TRUE(again.wait_items(1)) << "the item did not register again";
    const auto menu = again.ask("menu");
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu_entries(*menu),
              (std::vector<std::string>{"Abrir Corvantiquell:True:True", "Salir:True:True"}))
        << *menu;
    EXPECT_EQ(again.ask("call SecondaryActivate 0 0"), "called SecondaryActivate");
    EXPECT_TRUE(wait_until([&] { return x.viewable(main); }));
    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
}

TEST(ShellTray, AnItemTheWatcherRefusesGivesWayToTheXEmbedIcon) {
    XServer x;
    SessionBus bus;
    SniWatcher watcher(bus, SniWatcher::Registrations::refuse);
    FakeTray xembed(x.display(), 1200, 0);
    IconifyRequests iconify(x.display());
    Gui gui(x, bus, "corvantiquell-probe");
    ASSERT_TRUE(gui.line("[probe] done"));
    const Window main = the_main_window(x);
    ASSERT_TRUE(xembed.wait_docked()) << "no XEmbed icon after the refusal";
    EXPECT_GE(watcher.refusals(), 1);
    EXPECT_EQ(watcher.items(), 0);
    EXPECT_TRUE(wait_until([&] {
        for (const auto& l : gui.proc->err_lines()) {
            if (l.starts_with("[tray] el observador de la bandeja no aceptó el icono: ")) {
                return true;
            }
        }
        return false;
    }));
    // The window closed to the XEmbed icon is hidden, not minimised.
    x.request_close(main);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
    EXPECT_FALSE(iconify.wait(main, 0ms));
    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
}

}  // namespace
}  // namespace cq::test
