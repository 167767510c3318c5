// quillory-alert: asks the user the host's one question in a dialog with two buttons and an
// optional check box, and prints the answer as one JSON line. Closing standard input while the
// dialog shows takes the question back ("withdraw"); "--dry-run" prints the alert's description.
#include "Question.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"

#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The two low bits of a response, as the host's protocol counts them.
enum Response : int {
    defaultButton = 0,    // the button titled by "deny"
    alternateButton = 1,  // the button titled by "allow"
    otherButton = 2,
    cancelled = 3,
};

bool dryRun = false;
std::mutex withdrawal;
bool withdrawalRequested = false;  // guarded by withdrawal
GtkDialog* shownDialog = nullptr;  // guarded by withdrawal: the dialog, once it exists

// The side of the icon in the alert, and the largest icon file read: a picture file can be small
// and still claim a huge size, so it is decoded at this side, never whole.
constexpr int iconSide = 64;
constexpr std::uint64_t maxIconFileBytes = 32 * 1024 * 1024;

// Both threads may end the process; the first to get here writes the one line.
std::mutex ending;

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

// The watcher thread may still be reading standard input: the process ends without running the
// destructors that thread could meet.
[[noreturn]] void answer(const char* word, bool checked) {
    ending.lock();
    writeAll(STDOUT_FILENO, std::string("{\"answer\":\"") + word + "\",\"checked\":" + (checked ? "true" : "false") + "}\n");
    std::_Exit(0);
}

[[noreturn]] void fail(const std::string& message) {
    ending.lock();
    writeAll(STDERR_FILENO, "quillory-alert: " + message + "\n");
    std::_Exit(1);
}

// Whether standard input has ended, without waiting: what is ready is read and dropped.
bool stdinHasEnded() {
    if (std::feof(stdin)) return true;
    for (;;) {
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        int found = ::poll(&ready, 1, 0);
        if (found < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (found == 0) return false;
        char buffer[4096];
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
}

// Reads and drops standard input until it ends, then takes the question back: at once while the
// alert is still being made (its icon read, the display opened), through the dialog once it shows.
void watch() {
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    GtkDialog* dialog = nullptr;
    {
        std::lock_guard lock(withdrawal);
        withdrawalRequested = true;
        dialog = shownDialog;
    }
    if (!dialog) answer("withdraw", false);
    // The dialog belongs to the main thread: the cancel runs there, in the dialog's own loop.
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer dialog) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(dialog), cancelled);
        return G_SOURCE_REMOVE;
    }, dialog, nullptr);
}

// GLib, GDK and GTK warnings would reach standard error, which carries only our own line.
void silenceToolkit() {
    g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }, nullptr, nullptr);
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    // No accessibility bus is asked for: the dialog must come up on a bare display too.
    ::setenv("NO_AT_BRIDGE", "1", 0);
}

GtkWidget* label(const std::string& text, bool header) {
    GtkWidget* widget = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(widget), 50);
    gtk_label_set_xalign(GTK_LABEL(widget), 0);
    gtk_label_set_selectable(GTK_LABEL(widget), FALSE);
    if (header) {
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        gtk_label_set_attributes(GTK_LABEL(widget), attributes);
        pango_attr_list_unref(attributes);
    }
    return widget;
}

// The icon file as a picture at most iconSide on its longer side: read as a regular file of bounded
// size (a FIFO or device in its place is refused, not waited on) and decoded at that side.
GdkPixbuf* iconPicture(const std::string& path) {
    auto bytes = Files::readWholeFile(path, maxIconFileBytes);
    if (!bytes) return nullptr;
    auto picture = PlatformImage::pictureFromBytes(*bytes, iconSide);
    if (!picture) return nullptr;
    auto rgba = std::make_unique<std::vector<std::uint8_t>>(PlatformImage::rgba8(*picture, PlatformImage::Alpha::straight));
    GBytes* pixels = g_bytes_new_with_free_func(rgba->data(), rgba->size(), [](gpointer held) { delete static_cast<std::vector<std::uint8_t>*>(held); },
                                                rgba.get());
    rgba.release();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, picture->width(), picture->height(), picture->width() * 4);
    g_bytes_unref(pixels);
    return pixbuf;
}

// The icon of the question, else the system's information icon; a file that does not load as a
// picture is not an error.
GtkWidget* icon(const std::optional<std::string>& path) {
    if (path) {
        if (GdkPixbuf* picture = iconPicture(*path)) {
            GtkWidget* image = gtk_image_new_from_pixbuf(picture);
            g_object_unref(picture);
            return image;
        }
    }
    GtkWidget* image = gtk_image_new_from_icon_name("dialog-information", GTK_ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(GTK_IMAGE(image), iconSide);
    return image;
}

struct Alert {
    GtkDialog* dialog;
    GtkToggleButton* checkBox;  // none without a "checkbox"
};

// A note-level alert: the header, the message when there is one, the check box, and the two
// buttons with "deny" as the default. Like the system alert it stands for, it goes away only
// through a button or a withdrawal: closing the window and Escape do nothing.
Alert createAlert(const Question& question) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), question.header.c_str());
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(GTK_WINDOW(dialog), GDK_WINDOW_TYPE_HINT_DIALOG);
    // The dialog turns a close (the window's close request, Escape) into a response of its own
    // before any handler can refuse the close: that response is stopped before the run sees it.
    g_signal_connect(dialog, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }), nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer) {
        if (response != defaultButton && response != alternateButton && response != cancelled) g_signal_stop_emission_by_name(self, "response");
    }), nullptr);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(row), 16);
    gtk_widget_set_valign(row, GTK_ALIGN_START);
    GtkWidget* picture = icon(question.icon);
    gtk_widget_set_valign(picture, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), picture, FALSE, FALSE, 0);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(texts), label(question.header, true), FALSE, FALSE, 0);
    if (!question.message.empty()) gtk_box_pack_start(GTK_BOX(texts), label(question.message, false), FALSE, FALSE, 0);
    GtkToggleButton* checkBox = nullptr;
    if (question.checkbox) {
        GtkWidget* button = gtk_check_button_new_with_label(question.checkbox->c_str());
        gtk_box_pack_start(GTK_BOX(texts), button, FALSE, FALSE, 0);
        checkBox = GTK_TOGGLE_BUTTON(button);
    }
    gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, TRUE, TRUE, 0);

    gtk_dialog_add_button(GTK_DIALOG(dialog), question.allow.c_str(), alternateButton);
    GtkWidget* deny = gtk_dialog_add_button(GTK_DIALOG(dialog), question.deny.c_str(), defaultButton);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), defaultButton);
    gtk_widget_show_all(gtk_dialog_get_content_area(GTK_DIALOG(dialog)));
    gtk_widget_grab_focus(deny);
    return {GTK_DIALOG(dialog), checkBox};
}

// The display the toolkit was asked for, to name it when it cannot be opened.
std::string displayFailure() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) return "no display";
    return std::string("cannot open display ") + (display && *display ? display : wayland);
}

[[noreturn]] void run(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--dry-run") == 0) dryRun = true;

    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length = ::getline(&buffer, &capacity, stdin);
    if (length < 0) fail("expected one JSON line on stdin");
    std::string line(buffer, static_cast<std::size_t>(length));
    std::free(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();

    auto question = Question::decode(line);
    if (!question) fail(question.error());
    AlertDescription description = describe(*question);

    if (dryRun) {
        writeAll(STDOUT_FILENO, descriptionJson(description) + "\n");
        std::_Exit(0);
    }
    if (stdinHasEnded()) answer("withdraw", false);
    // From here on the host can take the question back whatever the alert is busy with. The
    // watcher lives as long as the process and ends it itself, so it is never joined.
    std::thread(watch).detach();

    silenceToolkit();
    int toolkitArguments = 1;
    char* toolkitArgv[] = {argv[0], nullptr};
    char** toolkitArgvPointer = toolkitArgv;
    if (!gtk_init_check(&toolkitArguments, &toolkitArgvPointer)) fail("gtk_init_check failed (" + displayFailure() + ")");
    Alert alert = createAlert(*question);
    bool withdrawnBeforeShown = false;
    {
        std::lock_guard lock(withdrawal);
        withdrawnBeforeShown = withdrawalRequested;
        if (!withdrawnBeforeShown) shownDialog = alert.dialog;
    }
    // The watcher is answering that withdrawal and ends the process.
    if (withdrawnBeforeShown)
        for (;;) ::pause();
    int response = gtk_dialog_run(alert.dialog);
    bool withdrawn = false;
    {
        std::lock_guard lock(withdrawal);
        withdrawn = withdrawalRequested;
    }
    bool checked = alert.checkBox && gtk_toggle_button_get_active(alert.checkBox);

    if (response == defaultButton) answer("deny", false);
    if (response == alternateButton) answer("allow", checked);
    if (response == cancelled && withdrawn) answer("withdraw", false);
    int bits = response >= 0 ? response & 3 : otherButton;
    fail("the alert went away unanswered, and nobody withdrew it (response " + std::to_string(bits) + ")");
}

}  // namespace

int main(int argc, char** argv) {
    run(argc, argv);
}
