// quillory-window-metrics: measures the standard window frame of this desktop (the title bar's
// height and where the close, minimize and zoom buttons sit) for a standard window and for one
// whose title bar is transparent and untitled, and prints both with the system's name as one JSON
// line. The windows are GTK windows with a header bar, realised and laid out but never shown.
#include "Support/JsonString.hpp"

#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <string>

namespace {

constexpr int contentWidth = 800;
constexpr int contentHeight = 600;

struct Frame {
    double x = 0;       // from the window frame's left edge
    double y = 0;       // from the window frame's top edge down to the button's top edge
    double width = 0;
    double height = 0;
};

struct Measurement {
    double titleBar = 0;
    std::map<std::string, Frame> buttons;  // keyed by name, so in sorted order
};

// The window buttons of a header bar by the style class GTK gives each; "maximize" is the zoom
// button of the host's vocabulary.
const std::pair<const char*, const char*> buttonClasses[] = {{"close", "close"}, {"minimize", "minimize"}, {"maximize", "zoom"}};

void findButtons(GtkWidget* widget, std::map<std::string, GtkWidget*>& found) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    if (GTK_IS_BUTTON(widget) && gtk_style_context_has_class(style, "titlebutton")) {
        for (auto [styleClass, name] : buttonClasses)
            if (gtk_style_context_has_class(style, styleClass)) found.emplace(name, widget);
        return;
    }
    // The window buttons are the header bar's internal children: only forall reaches them.
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer found) {
            findButtons(child, *static_cast<std::map<std::string, GtkWidget*>*>(found));
        }, &found);
    }
}

Measurement measure(bool fullSize) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* titleBar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(titleBar), TRUE);
    if (fullSize) {
        // The title bar over full-size content: transparent, without its title.
        GtkStyleContext* style = gtk_widget_get_style_context(titleBar);
        gtk_style_context_add_class(style, "flat");
        gtk_header_bar_set_custom_title(GTK_HEADER_BAR(titleBar), gtk_label_new(""));
    } else {
        gtk_header_bar_set_title(GTK_HEADER_BAR(titleBar), "Quillory");
    }
    gtk_window_set_titlebar(GTK_WINDOW(window), titleBar);
    GtkWidget* content = gtk_drawing_area_new();
    gtk_widget_set_size_request(content, contentWidth, contentHeight);
    gtk_container_add(GTK_CONTAINER(window), content);

    // Laid out as if shown: everything inside is visible, the window itself never is.
    gtk_widget_show_all(titleBar);
    gtk_widget_show(content);
    gtk_widget_realize(window);
    GtkRequisition natural{};
    gtk_widget_get_preferred_size(window, nullptr, &natural);
    GtkAllocation whole{0, 0, natural.width, natural.height};
    gtk_widget_size_allocate(window, &whole);

    // Every widget here but the content draws into the window's own surface, so their allocations
    // share the window's coordinates. The frame runs from the title bar's top-left corner to the
    // content's bottom edge; a window that draws a shadow has it outside.
    GtkAllocation frame{}, below{};
    gtk_widget_get_allocation(titleBar, &frame);
    gtk_widget_get_allocation(content, &below);
    Measurement measurement;
    measurement.titleBar = below.y - frame.y;

    std::map<std::string, GtkWidget*> buttons;
    findButtons(titleBar, buttons);
    for (const auto& [name, button] : buttons) {
        GtkAllocation place{};
        gtk_widget_get_allocation(button, &place);
        if (!gtk_widget_get_visible(button) || place.width <= 1 || place.height <= 1) continue;
        measurement.buttons[name] = {double(place.x - frame.x), double(place.y - frame.y), double(place.width), double(place.height)};
    }
    gtk_widget_destroy(window);
    return measurement;
}

// The system's name as os-release gives it ("Debian GNU/Linux 12 (bookworm)"), else the kernel's.
std::string systemName() {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream release(file);
        for (std::string line; std::getline(release, line);) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            std::string value = line.substr(12);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            std::string unescaped;
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                unescaped += value[i];
            }
            if (!unescaped.empty()) return unescaped;
        }
    }
    utsname names{};
    if (::uname(&names) == 0) return std::string(names.sysname) + " " + names.release;
    return "Linux";
}

std::string number(double value) {
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string json(const Measurement& measurement) {
    std::string out = "{\"buttons\":{";
    bool first = true;
    for (const auto& [name, frame] : measurement.buttons) {
        if (!first) out += ',';
        first = false;
        out += JsonString::quoted(name, JsonString::Slash::escaped) + ":{\"height\":" + number(frame.height) + ",\"width\":" + number(frame.width) +
               ",\"x\":" + number(frame.x) + ",\"y\":" + number(frame.y) + "}";
    }
    return out + "},\"titleBar\":" + number(measurement.titleBar) + "}";
}

void printWindowMetrics(bool hasDisplay) {
    Measurement standard = hasDisplay ? measure(false) : Measurement{};
    Measurement hidden = hasDisplay ? measure(true) : Measurement{};
    // Keys in sorted order; "macOS" is the host's name for the system's version text.
    std::string line = "{\"hidden\":" + json(hidden) + ",\"macOS\":" + JsonString::quoted(systemName(), JsonString::Slash::escaped) +
                       ",\"standard\":" + json(standard) + "}";
    if (::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
        [[maybe_unused]] ssize_t newline = ::write(STDOUT_FILENO, "\n", 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Standard error stays empty: the toolkit's warnings go nowhere, and no accessibility bus is
    // looked for.
    g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }, nullptr, nullptr);
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    ::setenv("NO_AT_BRIDGE", "1", 0);
    int toolkitArguments = 1;
    char* toolkitArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    char** toolkitArgvPointer = toolkitArgv;
    printWindowMetrics(gtk_init_check(&toolkitArguments, &toolkitArgvPointer));
    return 0;
}
