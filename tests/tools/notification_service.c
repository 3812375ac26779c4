/*
 * A desktop notification service for the whole-program tests: owns
 * org.freedesktop.Notifications on the session bus it is started on and
 * writes one JSON line per call to standard output:
 *   {"ready":true}                       once the name is owned
 *   {"notify":ID,"replaces":R,"app":"…","summary":"…","body":"…","actions":["…",…]}
 *   {"close":ID}
 * A line "click ID" on standard input emits ActionInvoked(ID, "default"), as
 * a notification server does when the user clicks a notification.
 */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* GDBus checks each incoming call against this XML before on_call runs, so an undeclared method or
   wrong argument types get an error reply from the library. The argument types here must therefore
   agree with the format strings in on_call and on_input. */
static const char kInterface[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

static const char kPath[] = "/org/freedesktop/Notifications";
static const char kName[] = "org.freedesktop.Notifications";

static GDBusConnection* bus;
/* The last ID handed out for a new notification. It is incremented before use, so the first one
   gets 1; 0 in a Notify call's second argument means that nothing is replaced. */
static guint32 last_id;

/* `text` as a JSON string into `out`. */
static void append_json(GString* out, const char* text) {
  g_string_append_c(out, '"');
  for (const unsigned char* c = (const unsigned char*)text; *c; c++) {
    if (*c == '"' || *c == '\\')
      g_string_append_printf(out, "\\%c", *c);
    else if (*c < 0x20)
      g_string_append_printf(out, "\\u%04x", *c);
    else
      g_string_append_c(out, (char)*c);
  }
  g_string_append_c(out, '"');
}

/* Takes ownership of `line` and frees it. The flush matters when standard output is a pipe, where
   a reader waiting for the line would otherwise see nothing until the buffer filled. */
static void emit_line(GString* line) {
  fputs(line->str, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  g_string_free(line, TRUE);
}

/* Runs on the main loop's thread, as on_input does, so calls are handled one at a time and
   `last_id` needs no lock. */
static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                    const gchar* interface, const gchar* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer data) {
  (void)connection, (void)sender, (void)path, (void)interface, (void)data;
  if (strcmp(method, "Notify") == 0) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    /* The "&s" strings point into `parameters` and must not be freed, while the actions iterator
       and the hints are owned here and released below. */
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    /* A replacement keeps the caller's ID and leaves the counter alone: after IDs 1 and 2,
       replacing 1 returns 1 and the next new notification gets 3. */
    guint32 id = replaces ? replaces : ++last_id;
    GString* line = g_string_new(NULL);
    g_string_append_printf(line, "{\"notify\":%u,\"replaces\":%u,\"app\":", id, replaces);
    append_json(line, app);
    g_string_append(line, ",\"summary\":");
    append_json(line, summary);
    g_string_append(line, ",\"body\":");
    append_json(line, body);
    g_string_append(line, ",\"actions\":[");
    const gchar* action;
    gboolean first = TRUE;
    while (g_variant_iter_next(actions, "&s", &action)) {
      if (!first) g_string_append_c(line, ',');
      append_json(line, action);
      first = FALSE;
    }
    g_string_append(line, "]}");
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    /* Written before the reply, so a caller that has its ID can count on the line being out
       already. */
    emit_line(line);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (strcmp(method, "CloseNotification") == 0) {
    guint32 id;
    g_variant_get(parameters, "(u)", &id);
    GString* line = g_string_new(NULL);
    g_string_append_printf(line, "{\"close\":%u}", id);
    emit_line(line);
    g_dbus_method_invocation_return_value(invocation, NULL);
  } else if (strcmp(method, "GetCapabilities") == 0) {
    const gchar* capabilities[] = {"actions", "body", NULL};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else {
    /* Only GetServerInformation can reach this branch, the other declared methods being handled
       above. */
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "test notifications", "vondrel", "1", "1.2"));
  }
}

static gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition, (void)data;
  gchar* line = NULL;
  GIOStatus status = g_io_channel_read_line(channel, &line, NULL, NULL, NULL);
  /* Closing standard input is the normal way to end the service. */
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) exit(0);
  unsigned id;
  /* Lines of another form are ignored. The ID is not compared with those handed out. */
  if (line && sscanf(line, "click %u", &id) == 1) {
    g_dbus_connection_emit_signal(bus, NULL, kPath, kName, "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), NULL);
    /* Emitting only queues the signal; without the flush, an end of input right after the click
       could exit before it was sent. */
    g_dbus_connection_flush_sync(bus, NULL, NULL);
  }
  g_free(line);
  /* TRUE keeps the watch installed for the next line. */
  return TRUE;
}

static void on_name_acquired(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection, (void)name, (void)data;
  emit_line(g_string_new("{\"ready\":true}"));
}

/* Also called when the name already has an owner, since the flags ask for no replacement. */
static void on_name_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection, (void)name, (void)data;
  fputs("the notification service's name could not be owned\n", stderr);
  exit(1);
}

int main(void) {
  GError* error = NULL;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, &error);
  static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};
  /* The object is registered before the name is requested, so a client that sees the name, or a
     test that reads the ready line, can call it at once. */
  if (!g_dbus_connection_register_object(bus, kPath, info->interfaces[0], &vtable, NULL, NULL,
                                         &error)) {
    fprintf(stderr, "cannot register: %s\n", error->message);
    return 1;
  }
  g_bus_own_name_on_connection(bus, kName, G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                               on_name_lost, NULL, NULL);
  GIOChannel* input = g_io_channel_unix_new(0);
  /* G_IO_HUP wakes on_input when the writing end closes with no data left, so that it reads the
     end of input and exits. */
  g_io_add_watch(input, G_IO_IN | G_IO_HUP, on_input, NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
