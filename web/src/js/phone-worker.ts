// The client page's service worker: it shows the notifications the runtime pushes (a JSON
// message {"id", "title", "body", "tag"}) and opens the page when one is clicked; a tag
// "chat:<id>" opens that chat.
interface PushMessage {
  id?: string;
  title?: string;
  body?: string;
  tag?: string;
}

interface WorkerScope {
  registration: { showNotification(title: string, options: { body: string; tag?: string; data?: unknown }): Promise<void> };
  clients: {
    matchAll(options: { type: string; includeUncontrolled: boolean }): Promise<{ url: string; focus(): Promise<unknown>; navigate(url: string): Promise<unknown> }[]>;
    openWindow(url: string): Promise<unknown>;
  };
  location: Location;
  addEventListener(type: string, listener: (event: any) => void): void;
}

// The page's DOM types do not describe a service worker's scope: it is read by its name.
const scopeName: string = "self";
const scope: WorkerScope = Reflect.get(globalThis, scopeName);

scope.addEventListener("push", (event: { data: { json(): unknown } | null; waitUntil(p: Promise<unknown>): void }) => {
  let message: PushMessage = {};
  try {
    message = (event.data?.json() ?? {}) as PushMessage;
  } catch {
    message = {};
  }
  event.waitUntil(
    scope.registration.showNotification(message.title || "VOK", { body: message.body ?? "", tag: message.tag, data: message })
  );
});

scope.addEventListener("notificationclick", (event: { notification: { close(): void; data: PushMessage | null }; waitUntil(p: Promise<unknown>): void }) => {
  event.notification.close();
  const tag = event.notification.data?.tag ?? "";
  const page = new URL("../phone.html", scope.location.href);
  if (tag.startsWith("chat:")) page.hash = `chat=${encodeURIComponent(tag.slice(5))}`;
  event.waitUntil(
    scope.clients.matchAll({ type: "window", includeUncontrolled: true }).then((open) => {
      const shown = open.find((c) => new URL(c.url).pathname === page.pathname);
      if (shown) return shown.navigate(page.href).then(() => shown.focus());
      return scope.clients.openWindow(page.href);
    })
  );
});
