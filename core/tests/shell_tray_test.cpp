// The tray on a private session bus and X server: a StatusNotifier item where the test's own
// watcher offers a host, the XEmbed icon where only an XEmbed tray exists, and a main window
// that stays reachable where there is neither; the item's double click, and GNOME Shell's, which
// is one call; a watcher with no panel behind it and a panel that leaves; readers of the item
// that are panels and ones that are not; a watcher in front of status icon monitors; a bus that
// refuses the list of its names at first; an XEmbed tray that docks the icon without showing it
// and one that hides itself; the window brought forward under a real window manager; an XEmbed
// tray that only hands the icon on to panels.

#include "shell/app_context.hpp"
#include "shell/embedded_files.hpp"
#include "shell/gui_program.hpp"
#include "shell/sni_watcher.hpp"
#include "shell/tray_click_pairing.hpp"
#include "shell/window_manager.hpp"
#include "shell/x_session.hpp"
#include "shell/xembed_proxy.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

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

// The desktop's double-click time as the tests set it, GTK's default.
constexpr auto kDoubleClickTime = 400ms;

// Makes `dir` a GTK configuration folder (for XDG_CONFIG_HOME) that sets the double-click time.
void set_double_click_time(const TempDir& dir) {
    fs::create_directories(dir.path() / "gtk-3.0");
    write_file(dir.path() / "gtk-3.0/settings.ini",
               fmt::format("[Settings]\ngtk-double-click-time={}\n", kDoubleClickTime.count()));
}

// The least and the most time that passed between the item's receipt of two calls the watcher
// made `gap` apart.
struct Pair {
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
};

std::optional<Pair> call_pair(SniWatcher& watcher, const std::string& first,
                              const std::string& second, std::chrono::milliseconds gap,
                              const std::string& token = {}) {
    auto command = fmt::format("pair {} {} {}", first, second, gap.count());
    if (!token.empty()) {
        command += " " + token;
    }
    const auto answer = watcher.ask(command);
    long least = 0;
    long most = 0;
    if (!answer || std::sscanf(answer->c_str(), "paired %ld %ld", &least, &most) != 2) {
        ADD_FAILURE() << "pair: " << answer.value_or("no answer");
        return std::nullopt;
    }
    return Pair{std::chrono::milliseconds(least), std::chrono::milliseconds(most)};
}

// Hides the main window and waits until calls made before are no longer pending.
void hide_and_settle(XServer& x, Window main) {
    if (x.viewable(main)) {
        x.request_close(main);
        ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
    }
    std::this_thread::sleep_for(kDoubleClickTime + 600ms);
}

// A double click of `method` on the item after `prepare` has put the window in the case's state
// (and let earlier calls lapse): two calls 150 ms apart, made again while the machine's load
// stretched them beyond the double-click time. `token`, when it gives one, is the activation
// token that comes before each call, as a panel gives it. False when no try held the time.
bool double_click_after(SniWatcher& watcher, const std::string& method,
                        const std::function<void()>& prepare,
                        const std::function<std::string()>& token = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        prepare();
        if (testing::Test::HasFatalFailure()) {
            return false;
        }
        const auto pair = call_pair(watcher, method, method, 150ms, token ? token() : "");
        if (!pair) {
            return false;
        }
        if (pair->most < kDoubleClickTime) {
            return true;
        }
    }
    return false;
}

// The same with the window hidden first.
bool double_click(SniWatcher& watcher, const std::string& method, XServer& x, Window main) {
    return double_click_after(watcher, method, [&] { hide_and_settle(x, main); });
}

TEST(ShellTrayClicks, TwoClicksOfOneButtonWithinTheTimeAreADoubleClick) {
    using B = shell::TrayClickPairing::Button;
    using T = shell::TrayClickPairing::Clock::time_point;
    struct Case {
        const char* name;
        std::vector<std::pair<B, int>> clicks;  // button, milliseconds from the start
        std::vector<bool> doubles;
    };
    const Case cases[] = {
        {"one left click", {{B::primary, 0}}, {false}},
        {"one middle click", {{B::secondary, 0}}, {false}},
        {"two left clicks 150 ms apart", {{B::primary, 0}, {B::primary, 150}}, {false, true}},
        {"two middle clicks 150 ms apart", {{B::secondary, 0}, {B::secondary, 150}}, {false, true}},
        {"two clicks a second apart", {{B::primary, 0}, {B::primary, 1000}}, {false, false}},
        {"two clicks just at the time", {{B::primary, 0}, {B::primary, 400}}, {false, false}},
        {"left then middle", {{B::primary, 0}, {B::secondary, 100}}, {false, false}},
        {"middle then left", {{B::secondary, 0}, {B::primary, 100}}, {false, false}},
        {"left, middle, middle",
         {{B::primary, 0}, {B::secondary, 100}, {B::secondary, 200}},
         {false, false, true}},
        {"a triple click is one double click",
         {{B::primary, 0}, {B::primary, 100}, {B::primary, 200}},
         {false, true, false}},
        {"four clicks are two",
         {{B::primary, 0}, {B::primary, 100}, {B::primary, 200}, {B::primary, 300}},
         {false, true, false, true}},
        {"a late second click starts a pair",
         {{B::primary, 0}, {B::primary, 500}, {B::primary, 600}},
         {false, false, true}},
    };
    for (const auto& c : cases) {
        shell::TrayClickPairing pairing;
        std::vector<bool> doubles;
        for (const auto& [button, ms] : c.clicks) {
            doubles.push_back(pairing.click(button, T(std::chrono::milliseconds(ms)), 400ms));
        }
        EXPECT_EQ(doubles, c.doubles) << c.name;
    }
    // The right click's menu between two clicks parts them.
    shell::TrayClickPairing pairing;
    EXPECT_FALSE(pairing.click(B::primary, T(0ms), 400ms));
    pairing.reset();
    EXPECT_FALSE(pairing.click(B::primary, T(100ms), 400ms));
}

// The window comes forward with the focus.
void expect_shown(XServer& x, Window main) {
    EXPECT_TRUE(wait_until([&] { return x.viewable(main) && x.focus() == main; }))
        << "viewable " << x.viewable(main) << ", focus " << x.focus();
}

// The window stays hidden and no menu opens, once the page's answer to a ping shows the main
// loop went on past the calls.
void expect_still_hidden(Gui& gui, XServer& x, Window main, int& pings) {
    kill(gui.proc->pid(), SIGUSR2);
    EXPECT_TRUE(gui.line(fmt::format("[probe] pong:{}:worker", ++pings)));
    EXPECT_FALSE(x.viewable(main));
    EXPECT_TRUE(x.popups().empty());
}

// One call of `method` by the watcher; whether it was made.
bool one_call(SniWatcher& watcher, const std::string& method) {
    return watcher.ask(fmt::format("call {} 10 10", method)) == "called " + method;
}

TEST(ShellTray, TheItemsDoubleClickShowsTheWindowWithTheFocusAndOtherClicksDoNothing) {
    XServer x;
    SessionBus bus;
    SniWatcher watcher(bus);
    TempDir config;
    set_double_click_time(config);
    Gui gui(x, bus, "corvantiquell-probe", {}, {{"XDG_CONFIG_HOME", config.path().string()}});
    ASSERT_TRUE(gui.line("[probe] done"));
    const Window main = the_main_window(x);
    ASSERT_TRUE(watcher.wait_items(1)) << "no item registered";
    int pings = 0;

    struct Case {
        const char* name;
        const char* first;
        const char* second;  // none: one call alone
        std::chrono::milliseconds gap;
        bool shows;
    };
    const Case cases[] = {
        {"one Activate", "Activate", nullptr, 0ms, false},
        {"one SecondaryActivate", "SecondaryActivate", nullptr, 0ms, false},
        {"two Activate 150 ms apart", "Activate", "Activate", 150ms, true},
        {"two SecondaryActivate 150 ms apart", "SecondaryActivate", "SecondaryActivate", 150ms,
         true},
        {"two Activate a second apart", "Activate", "Activate", 1000ms, false},
        {"two SecondaryActivate a second apart", "SecondaryActivate", "SecondaryActivate", 1000ms,
         false},
        {"Activate then SecondaryActivate", "Activate", "SecondaryActivate", 150ms, false},
        {"SecondaryActivate then Activate", "SecondaryActivate", "Activate", 150ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.shows) {
            ASSERT_TRUE(double_click(watcher, c.first, x, main))
                << "no pair of calls held the double-click time";
            expect_shown(x, main);
            continue;
        }
        hide_and_settle(x, main);
        if (c.second == nullptr) {
            EXPECT_TRUE(one_call(watcher, c.first));
        } else {
            const auto pair = call_pair(watcher, c.first, c.second, c.gap);
            ASSERT_TRUE(pair);
            // Same-method pairs are apart by construction: the second call leaves after the
            // first one's answer.
            EXPECT_GE(pair->least, c.gap);
        }
        expect_still_hidden(gui, x, main, pings);
    }
    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
}

TEST(ShellTray, GnomeShellsOneActivateIsADoubleClickWhereOtherHostsSendTwo) {
    XServer x;
    SessionBus bus;
    SniWatcher watcher(bus);
    // As GNOME Shell with its tray extension: the watcher, its host and the shell's name on one
    // connection, there before the program.
    ASSERT_EQ(watcher.ask("name own org.gnome.Shell"), "name own org.gnome.Shell");
    TempDir config;
    set_double_click_time(config);
    Gui gui(x, bus, "corvantiquell-probe", {}, {{"XDG_CONFIG_HOME", config.path().string()}});
    ASSERT_TRUE(gui.line("[probe] done"));
    const Window main = the_main_window(x);
    ASSERT_TRUE(watcher.wait_items(1)) << "no item registered";
    int pings = 0;

    struct Case {
        const char* name;
        const char* name_change;  // to the watcher first, if any
        const char* method;       // called once
        bool shows;
    };
    const Case cases[] = {
        {"GNOME Shell, one Activate", nullptr, "Activate", true},
        {"GNOME Shell, one SecondaryActivate", nullptr, "SecondaryActivate", false},
        {"the shell's name given up, one Activate", "name release org.gnome.Shell", "Activate",
         false},
        {"another connection owns the shell's name, one Activate", "name own org.gnome.Shell other",
         "Activate", false},
        {"the name given up there too and taken by the caller, one Activate",
         "name release org.gnome.Shell other\nname own org.gnome.Shell", "Activate", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hide_and_settle(x, main);
        if (c.name_change != nullptr) {
            std::stringstream commands(c.name_change);
            std::string command;
            while (std::getline(commands, command)) {
                ASSERT_EQ(watcher.ask(command), command);
            }
        }
        ASSERT_TRUE(one_call(watcher, c.method));
        if (c.shows) {
            expect_shown(x, main);
            continue;
        }
        expect_still_hidden(gui, x, main, pings);
    }
    // The shell's middle double click is two calls, as everywhere.
    ASSERT_TRUE(double_click(watcher, "SecondaryActivate", x, main));
    EXPECT_TRUE(wait_until([&] { return x.viewable(main); }));
    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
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

    // A host that asks the item for its menu gets it shown there; "Abrir Corvantiquell" (the
    // first item) shows the window.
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
        ASSERT_TRUE(double_click(watcher, "SecondaryActivate", x, main));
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
    ASSERT_TRUE(double_click(again, "Activate", x, main));
    EXPECT_TRUE(wait_until([&] { return x.viewable(main); }));
    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
}

TEST(ShellTray, AnItemTheWatcherRefusesGivesWayToTheXEmbedIcon) {
    XServer x;
    SessionBus bus;
    SniWatcher watcher(bus, SniWatcher::Mode::refuse);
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

TEST(ShellTray, AWatcherWithNoPanelBehindItLeavesTheXEmbedIconOrMinimisingInItsPlace) {
    struct Case {
        const char* name;
        bool xembed_tray;
    };
    const Case cases[] = {
        {"no XEmbed tray: close minimises", false},
        {"an XEmbed tray: the icon docks there and close hides", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XServer x;
        SessionBus bus;
        // It says a host is there and sends no host signal, and nothing reads the item.
        SniWatcher watcher(bus, SniWatcher::Mode::without_host);
        std::optional<FakeTray> xembed;
        if (c.xembed_tray) {
            xembed.emplace(x.display(), 1200, 0);
        }
        IconifyRequests iconify(x.display());
        Gui gui(x, bus, "corvantiquell-probe");
        ASSERT_TRUE(gui.line("[probe] done"));
        const Window main = the_main_window(x);
        ASSERT_TRUE(watcher.wait_items(1)) << "no item registered";
        if (c.xembed_tray) {
            ASSERT_TRUE(xembed->wait_docked()) << "no XEmbed icon beside the unread item";
        }
        x.request_close(main);
        if (c.xembed_tray) {
            ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
            EXPECT_FALSE(iconify.wait(main, 0ms));
        } else {
            EXPECT_TRUE(iconify.wait(main));
            EXPECT_TRUE(x.viewable(main));
        }
        kill(gui.proc->pid(), SIGUSR2);
        EXPECT_TRUE(gui.line("[probe] pong:1:worker"));
        kill(gui.proc->pid(), SIGTERM);
        EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
    }
}

TEST(ShellTray, APanelCountsWhileItIsOnTheBusAndTheHiddenWindowOutlivesIt) {
    XServer x;
    SessionBus bus;
    SniWatcher watcher(bus, SniWatcher::Mode::without_host);
    IconifyRequests iconify(x.display());
    TempDir config;
    set_double_click_time(config);
    Gui gui(x, bus, "corvantiquell-probe", {}, {{"XDG_CONFIG_HOME", config.path().string()}});
    ASSERT_TRUE(gui.line("[probe] done"));
    const Window main = the_main_window(x);
    ASSERT_TRUE(watcher.wait_items(1)) << "no item registered";

    // A panel that comes reads the item: close hides.
    std::optional<SniWatcher> panel;
    panel.emplace(bus, SniWatcher::Mode::host_only);
    ASSERT_TRUE(panel->wait_items(1)) << "the panel did not read the item";
    x.request_close(main);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
    EXPECT_FALSE(iconify.wait(main, 0ms));

    // The panel leaves the bus while the window is hidden: the window comes back minimised.
    panel.reset();
    EXPECT_TRUE(wait_until([&] { return x.viewable(main) && asks_iconic(x, main); }))
        << "viewable " << x.viewable(main) << ", iconic " << asks_iconic(x, main);

    // Another panel reads the item again; its double click shows the window as a normal one,
    // with the focus.
    panel.emplace(bus, SniWatcher::Mode::host_only);
    ASSERT_TRUE(panel->wait_items(1)) << "the panel did not read the item";
    ASSERT_TRUE(double_click(*panel, "Activate", x, main));
    EXPECT_TRUE(wait_until([&] { return x.viewable(main) && x.focus() == main; }));
    EXPECT_FALSE(asks_iconic(x, main));

    // With an XEmbed tray beside, the icon moves there when the panel leaves, and the window
    // stays hidden.
    FakeTray xembed(x.display(), 1200, 0);
    x.request_close(main);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
    panel.reset();
    ASSERT_TRUE(xembed.wait_docked()) << "no XEmbed icon after the panel left";
    // Past the time the tray has to take over the icon; the answer to a ping shows the main loop
    // went on.
    std::this_thread::sleep_for(3s);
    kill(gui.proc->pid(), SIGUSR2);
    EXPECT_TRUE(gui.line("[probe] pong:1:worker"));
    EXPECT_FALSE(x.viewable(main));
    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
}

TEST(ShellTray, APanelThatReadsAfterManyOtherReadersIsFollowedUntilItLeaves) {
    XServer x;
    SessionBus bus;
    SniWatcher watcher(bus, SniWatcher::Mode::without_host);
    IconifyRequests iconify(x.display());
    Gui gui(x, bus, "corvantiquell-probe");
    ASSERT_TRUE(gui.line("[probe] done"));
    const Window main = the_main_window(x);
    ASSERT_TRUE(watcher.wait_items(1)) << "no item registered";

    // Many others read the item first, then a panel does; the window closes to it.
    EXPECT_EQ(watcher.ask("readers 40"), "readers 40");
    std::optional<SniWatcher> panel;
    panel.emplace(bus, SniWatcher::Mode::host_only);
    ASSERT_TRUE(panel->wait_items(1)) << "the panel did not read the item";
    x.request_close(main);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));

    // The others leave and the panel stays: the window stays hidden, past the time a tray has
    // to take over the icon (the answer to a ping shows the main loop went on).
    EXPECT_EQ(watcher.ask("drop readers"), "dropped 40");
    std::this_thread::sleep_for(3s);
    kill(gui.proc->pid(), SIGUSR2);
    EXPECT_TRUE(gui.line("[probe] pong:1:worker"));
    EXPECT_FALSE(x.viewable(main));
    EXPECT_FALSE(iconify.wait(main, 0ms));

    // The panel leaves as well: nothing shows the icon, and the window comes back minimised.
    panel.reset();
    EXPECT_TRUE(wait_until([&] { return x.viewable(main) && asks_iconic(x, main); }))
        << "viewable " << x.viewable(main) << ", iconic " << asks_iconic(x, main);
    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
}

TEST(ShellTray, AReaderOfTheItemCountsAsAPanelOnlyWhileItOwnsAHostsName) {
    struct Case {
        const char* name;
        bool panel_first;                   // a panel on the bus before the program starts
        std::vector<std::string> commands;  // to the watcher, before the close
        bool hides;                         // else the close minimises
        const char* then = nullptr;         // to the watcher, with the window hidden
    };
    const Case cases[] = {
        {"a reader that stays and owns no name", false, {"readers 1"}, false},
        {"a reader that owns a host's name", false, {"readers 1 host"}, true},
        {"a reader that takes a host's name after it read", false, {"readers 1", "own 1"}, true},
        {"a reader that gave up its host's name", false, {"readers 1 host", "disown 1"}, false},
        {"a panel there before the program", true, {}, true},
        {"a reader that gives up its host's name while the window is hidden",
         false,
         {"readers 1 host"},
         true,
         "disown 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XServer x;
        SessionBus bus;
        // A desktop's background watcher with no panel behind it.
        SniWatcher watcher(bus, SniWatcher::Mode::without_host);
        std::optional<SniWatcher> panel;
        if (c.panel_first) {
            panel.emplace(bus, SniWatcher::Mode::host_only);
        }
        IconifyRequests iconify(x.display());
        Gui gui(x, bus, "corvantiquell-probe");
        ASSERT_TRUE(gui.line("[probe] done"));
        const Window main = the_main_window(x);
        ASSERT_TRUE(watcher.wait_items(1)) << "no item registered";
        if (panel) {
            ASSERT_TRUE(panel->wait_items(1)) << "the panel did not read the item";
        }
        for (const auto& command : c.commands) {
            const auto answer = watcher.ask(command);
            ASSERT_TRUE(answer && !answer->starts_with("error")) << answer.value_or("no answer");
        }
        x.request_close(main);
        if (c.hides) {
            ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
            EXPECT_FALSE(iconify.wait(main, 0ms));
        } else {
            EXPECT_TRUE(iconify.wait(main));
            EXPECT_TRUE(x.viewable(main));
        }
        if (c.then != nullptr) {
            // No panel shows the icon any more: the window comes back minimised.
            const auto answer = watcher.ask(c.then);
            ASSERT_TRUE(answer && !answer->starts_with("error")) << answer.value_or("no answer");
            EXPECT_TRUE(wait_until([&] { return x.viewable(main) && asks_iconic(x, main); }))
                << "viewable " << x.viewable(main) << ", iconic " << asks_iconic(x, main);
        }
        kill(gui.proc->pid(), SIGUSR2);
        EXPECT_TRUE(gui.line("[probe] pong:1:worker"));
        kill(gui.proc->pid(), SIGTERM);
        EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
    }
}

TEST(ShellTray, AWatcherInFrontOfStatusIconMonitorsCountsOnlyWhileOneIsThere) {
    XServer x;
    SessionBus bus;
    // A watcher that reads every item and hands it on to the status icon monitors, the panels'
    // applets (its connection also owns the name that says so), with a panel's monitor there
    // from the start.
    SniWatcher watcher(bus);
    ASSERT_EQ(watcher.ask("name own org.x.StatusNotifierWatcher"),
              "name own org.x.StatusNotifierWatcher");
    ASSERT_EQ(watcher.ask("name own org.x.StatusIconMonitor.cinnamon_0 other"),
              "name own org.x.StatusIconMonitor.cinnamon_0 other");
    IconifyRequests iconify(x.display());
    Gui gui(x, bus, "corvantiquell-probe");
    ASSERT_TRUE(gui.line("[probe] done"));
    const Window main = the_main_window(x);
    ASSERT_TRUE(watcher.wait_items(1)) << "no item registered";
    x.request_close(main);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
    EXPECT_FALSE(iconify.wait(main, 0ms));

    // The panel restarts while the window is hidden: the new one's monitor comes, then the old
    // one's goes. The new panel may not show the icon the watcher still has: the window comes
    // back minimised, and the item is registered again for the new monitor.
    ASSERT_EQ(watcher.ask("name own org.x.StatusIconMonitor.cinnamon_1 other"),
              "name own org.x.StatusIconMonitor.cinnamon_1 other");
    ASSERT_EQ(watcher.ask("name release org.x.StatusIconMonitor.cinnamon_0 other"),
              "name release org.x.StatusIconMonitor.cinnamon_0 other");
    EXPECT_TRUE(wait_until([&] { return x.viewable(main) && asks_iconic(x, main); }))
        << "viewable " << x.viewable(main) << ", iconic " << asks_iconic(x, main);
    EXPECT_TRUE(watcher.wait_items(2)) << "the item was not registered again";

    // With the new monitor a close hides again.
    x.request_close(main);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
    EXPECT_FALSE(iconify.wait(main, 0ms));

    // The panel ends, the watcher stays: the window comes back minimised, and a close minimises.
    ASSERT_EQ(watcher.ask("name release org.x.StatusIconMonitor.cinnamon_1 other"),
              "name release org.x.StatusIconMonitor.cinnamon_1 other");
    EXPECT_TRUE(wait_until([&] { return x.viewable(main) && asks_iconic(x, main); }))
        << "viewable " << x.viewable(main) << ", iconic " << asks_iconic(x, main);
    x.request_close(main);
    EXPECT_TRUE(iconify.wait(main));
    EXPECT_TRUE(x.viewable(main));
    kill(gui.proc->pid(), SIGUSR2);
    EXPECT_TRUE(gui.line("[probe] pong:1:worker"));
    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
}

TEST(ShellTray, APanelCountsOnceABusThatRefusedTheListOfItsNamesGivesIt) {
    XServer x;
    SessionBus bus(SessionBus::ListNames::refused);
    SniWatcher watcher(bus, SniWatcher::Mode::without_host);
    // A panel already there, whose name the program could learn only from the list.
    SniWatcher panel(bus, SniWatcher::Mode::host_only);
    IconifyRequests iconify(x.display());
    Gui gui(x, bus, "corvantiquell-probe");
    ASSERT_TRUE(gui.line("[probe] done"));
    const Window main = the_main_window(x);
    ASSERT_TRUE(watcher.wait_items(1)) << "no item registered";
    ASSERT_TRUE(panel.wait_items(1)) << "the panel did not read the item";
    x.request_close(main);
    EXPECT_TRUE(iconify.wait(main));
    EXPECT_TRUE(x.viewable(main));

    // The bus answers from now on: the list is asked again, and a close then hides.
    bus.answer_list_names();
    EXPECT_TRUE(wait_until(
        [&] {
            x.request_close(main);
            return wait_until([&] { return !x.viewable(main); }, 500ms);
        },
        60s));
    kill(gui.proc->pid(), SIGUSR2);
    EXPECT_TRUE(gui.line("[probe] pong:1:worker"));
    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
}

TEST(ShellTray, AnXEmbedTrayCountsWhileItHoldsTheIconOnceItHasShownIt) {
    enum class Change { none, show_tray, hide_tray, hide_icon };
    struct Case {
        const char* name;
        bool mapped;    // the tray's window, when the icon docks
        Change change;  // made after the icon docked, before the close
        bool hides;     // else the close minimises
    };
    const Case cases[] = {
        {"a tray that shows the icon", true, Change::none, true},
        {"a dock app where no dock shows it", false, Change::none, false},
        {"a tray shown after the icon docked", false, Change::show_tray, true},
        {"a tray that hides itself after it showed the icon", true, Change::hide_tray, true},
        {"a tray that hides the icon's window after it showed it", true, Change::hide_icon, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XServer x;
        SessionBus bus;
        std::optional<FakeTray> xembed;
        xembed.emplace(x.display(), 1200, 0, c.mapped);
        IconifyRequests iconify(x.display());
        Gui gui(x, bus, "corvantiquell-probe");
        ASSERT_TRUE(gui.line("[probe] done"));
        const Window main = the_main_window(x);
        ASSERT_TRUE(xembed->wait_docked()) << "no XEmbed icon";
        switch (c.change) {
            case Change::none:
                break;
            case Change::show_tray:
                xembed->map(true);
                break;
            case Change::hide_tray:
                xembed->map(false);
                break;
            case Change::hide_icon:
                xembed->map_icon(false);
                break;
        }
        x.request_close(main);
        if (c.hides) {
            ASSERT_TRUE(wait_until([&] { return !x.viewable(main); }));
            EXPECT_FALSE(iconify.wait(main, 0ms));
            // The tray that showed it goes, however it came to show it: the window comes back
            // minimised.
            xembed.reset();
            EXPECT_TRUE(wait_until([&] { return x.viewable(main) && asks_iconic(x, main); }))
                << "viewable " << x.viewable(main) << ", iconic " << asks_iconic(x, main);
        } else {
            EXPECT_TRUE(iconify.wait(main));
            EXPECT_TRUE(x.viewable(main));
        }
        kill(gui.proc->pid(), SIGUSR2);
        EXPECT_TRUE(gui.line("[probe] pong:1:worker"));
        kill(gui.proc->pid(), SIGTERM);
        EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
    }
}

// What a window manager shows about the window, for a failure's message.
std::string window_report(XServer& x, Window main, Window other) {
    std::string states;
    for (const auto& s : net_wm_state(x, main)) {
        states += " " + s;
    }
    return fmt::format("viewable {}, focused {}, above the other {}, WM_STATE {}, states:{}",
                       x.viewable(main), has_focus(x, main), stacked_above(x, main, other),
                       wm_state(x, main), states);
}

TEST(ShellTray, UnderKwinTheItemAndItsMenuBringTheWindowForwardWithTheFocus) {
    XServer x;
    SessionBus bus;
    Kwin kwin(x, bus);
    std::optional<SniWatcher> watcher;
    watcher.emplace(bus);
    TempDir config;
    set_double_click_time(config);
    Gui gui(x, bus, "corvantiquell-probe", {}, {{"XDG_CONFIG_HOME", config.path().string()}});
    ASSERT_TRUE(gui.line("[probe] done"));
    Window main = 0;
    ASSERT_TRUE(wait_until([&] {
        main = managed_window_named(x, "Corvantiquell");
        return main != 0 && x.viewable(main);
    })) << "the window manager does not show the main window";
    ASSERT_TRUE(watcher->wait_items(1)) << "no item registered";
    const Window other = open_plain_window(x, "Otra ventana");
    ASSERT_TRUE(wait_until([&] { return managed_window_named(x, "Otra ventana") == other; }));

    // The user works in the main window, then another window takes the focus from the task bar;
    // the main window is hidden or behind it.
    auto prepare = [&](bool hidden) {
        if (has_focus(x, main)) {
            // A key press gives the program a user time of its own, older than the other
            // window's.
            EXPECT_EQ(x.xdotool({"key", "shift"}), 0);
        }
        if (hidden) {
            hide_and_settle(x, main);
        } else {
            ASSERT_TRUE(wait_until([&] { return x.viewable(main); }));
        }
        activate_as_task_bar(x, other);
        ASSERT_TRUE(wait_until([&] {
            return has_focus(x, other) && (hidden || stacked_above(x, other, main));
        })) << "the other window did not come forward";
        std::this_thread::sleep_for(kDoubleClickTime + 600ms);
    };
    // A panel's token on X11: a startup id stamped with the time of the click.
    auto startup_id = [&] {
        return fmt::format("tray-test;{};0;0_TIME{}", getpid(), server_time(x));
    };

    enum class Action { double_click, menu };
    struct Case {
        const char* name;
        bool hidden;
        Action action;
        std::function<std::string()> token;
    };
    const Case cases[] = {
        {"double click, hidden, the panel's token before each click", true, Action::double_click,
         startup_id},
        {"double click, hidden, an opaque token", true, Action::double_click,
         [] { return std::string("opaque-activation-token"); }},
        {"double click, hidden, no token", true, Action::double_click, {}},
        {"double click, behind, the panel's token", false, Action::double_click, startup_id},
        {"double click, behind, no token", false, Action::double_click, {}},
        {"menu, hidden", true, Action::menu, {}},
        {"menu, behind", false, Action::menu, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.action == Action::double_click) {
            ASSERT_TRUE(double_click_after(
                *watcher, "Activate", [&] { prepare(c.hidden); }, c.token))
                << "no pair of calls held the double-click time";
        } else {
            prepare(c.hidden);
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_EQ(watcher->ask("click Abrir Corvantiquell"), "clicked");
        }
        EXPECT_TRUE(wait_until([&] {
            return x.viewable(main) && has_focus(x, main) && stacked_above(x, main, other);
        })) << window_report(x, main, other);
    }

    // The tray goes while the window is hidden: the window manager gets it back minimised, and
    // the task bar reaches it.
    hide_and_settle(x, main);
    watcher.reset();
    EXPECT_TRUE(wait_until([&] {
        const auto managed = managed_windows(x);
        return std::find(managed.begin(), managed.end(), main) != managed.end() &&
               wm_state(x, main) == 3;
    })) << window_report(x, main, other);
    activate_as_task_bar(x, main);
    EXPECT_TRUE(wait_until([&] { return x.viewable(main) && has_focus(x, main); }))
        << window_report(x, main, other);
    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
}

// What the program wrote to standard error, for a failure's message.
std::string program_said(Gui& gui) {
    std::string text;
    for (const auto& l : gui.proc->err_lines()) {
        text += "\n  " + l;
    }
    return text;
}

// Whether the window manager keeps the window minimised, where the task bar reaches it.
bool managed_minimised(XServer& x, Window w) {
    const auto managed = managed_windows(x);
    return std::find(managed.begin(), managed.end(), w) != managed.end() && wm_state(x, w) == 3;
}

TEST(ShellTray, AnXEmbedProxyWithNoPanelReadingItemsLeavesTheWindowReachable) {
    enum class Panel { of_the_watcher, with_its_own_watcher };
    struct Case {
        const char* name;
        bool watcher;  // a watcher that answers for a panel that is not there, from the start
        Panel panel;   // what comes later
    };
    const Case cases[] = {
        {"a watcher without a panel, then a panel", true, Panel::of_the_watcher},
        {"no watcher, then a watcher with its panel", false, Panel::with_its_own_watcher},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XServer x;
        SessionBus bus;
        Kwin kwin(x, bus);
        std::optional<SniWatcher> watcher;
        if (c.watcher) {
            watcher.emplace(bus, SniWatcher::Mode::without_host);
        }
        XembedProxy proxy(x, bus);
        Gui gui(x, bus, "corvantiquell-probe");
        ASSERT_TRUE(gui.line("[probe] done"));
        Window main = 0;
        ASSERT_TRUE(wait_until([&] {
            main = managed_window_named(x, "Corvantiquell");
            return main != 0 && x.viewable(main);
        })) << "the window manager does not show the main window";

        // The icon docks in the proxy, which nothing reads: close minimises.
        ASSERT_TRUE(proxy.wait_docked(1)) << "no icon in the proxy:" << proxy.said();
        x.request_close(main);
        EXPECT_TRUE(wait_until([&] { return managed_minimised(x, main); }))
            << "WM_STATE " << wm_state(x, main);
        kill(gui.proc->pid(), SIGUSR2);
        EXPECT_TRUE(gui.line("[probe] pong:1:worker"));

        // A panel comes and reads our item, which takes the icon's place; from the task bar
        // the window comes back, and close hides it.
        std::optional<SniWatcher> panel;
        panel.emplace(bus, c.panel == Panel::of_the_watcher ? SniWatcher::Mode::host_only
                                                            : SniWatcher::Mode::with_host);
        ASSERT_TRUE(proxy.wait_undocked(1)) << "the icon stayed in the proxy:" << proxy.said();
        activate_as_task_bar(x, main);
        ASSERT_TRUE(wait_until([&] { return x.viewable(main) && has_focus(x, main); }))
            << "viewable " << x.viewable(main) << ", WM_STATE " << wm_state(x, main);
        x.request_close(main);
        EXPECT_TRUE(wait_until([&] {
            const auto managed = managed_windows(x);
            return !x.viewable(main) && wm_state(x, main) == 0 &&
                   std::find(managed.begin(), managed.end(), main) == managed.end();
        })) << "viewable "
            << x.viewable(main) << ", WM_STATE " << wm_state(x, main);

        // The panel goes: the icon is back in the proxy, and the hidden window comes back
        // minimised.
        panel.reset();
        ASSERT_TRUE(proxy.wait_docked(2))
            << "the icon did not come back to the proxy:" << proxy.said() << program_said(gui);
        EXPECT_TRUE(wait_until([&] { return managed_minimised(x, main); }))
            << "WM_STATE " << wm_state(x, main);
        kill(gui.proc->pid(), SIGTERM);
        EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
    }
}

}  // namespace
}  // namespace cq::test
