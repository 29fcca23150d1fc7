#include <fmt/format.h>
#include <gtk/gtk.h>

#include <string>

#include "ui/host.h"

namespace ui {

namespace {

// Pixels between the button and the window's edges.
constexpr int kButtonMargin = 16;

// The dialog in the given colours. The theme's dark variant comes first, so whatever the sheet
// does not name (borders, the title bar a desktop may draw) is dark as well.
void paint(GtkWidget* dialog, const MessageColours& c) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  const std::string css = fmt::format(
      "messagedialog, messagedialog box, messagedialog .dialog-action-area {{"
      " background-color: {0}; background-image: none; color: {1}; }}\n"
      "messagedialog label {{ color: {1}; text-shadow: none; }}\n"
      "messagedialog label selection {{ background-color: {4}; color: {3}; }}\n"
      "messagedialog button {{ background-color: {2}; background-image: none; color: {3};"
      " border-color: {2}; box-shadow: none; text-shadow: none; }}\n"
      "messagedialog button label {{ color: {3}; }}\n"
      "messagedialog button:hover, messagedialog button:focus {{ background-color: {4};"
      " border-color: {4}; }}\n",
      c.background, c.text, c.button, c.button_text, c.focus);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(dialog),
                                            GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

}  // namespace

bool show_message_box(const MessageBox& box) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "%s", box.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", box.details.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), box.close_label.c_str(), GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  if (box.colours) paint(dialog, *box.colours);
  // GTK breaks lines between words only; a path longer than the dialog would widen it instead.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = labels; l != nullptr; l = l->next) {
    if (!GTK_IS_LABEL(l->data)) continue;
    gtk_label_set_line_wrap_mode(GTK_LABEL(l->data), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(l->data), 60);
    gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
    // The theme centres the heading above text that reads from the left: both start at the
    // same edge instead.
    gtk_widget_set_halign(GTK_WIDGET(l->data), GTK_ALIGN_FILL);
    gtk_label_set_xalign(GTK_LABEL(l->data), 0.0F);
    gtk_label_set_justify(GTK_LABEL(l->data), GTK_JUSTIFY_LEFT);
  }
  g_list_free(labels);
  // The theme draws the button edge to edge along the window's foot; it keeps the text's margin.
  GtkWidget* close = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  gtk_widget_set_margin_start(close, kButtonMargin);
  gtk_widget_set_margin_end(close, kButtonMargin);
  gtk_widget_set_margin_bottom(close, kButtonMargin);
  // Selectable labels take the focus first; the button keeps it, so Enter closes at once.
  gtk_widget_grab_focus(close);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace ui
