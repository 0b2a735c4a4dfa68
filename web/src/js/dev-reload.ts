// Development only (the template adds this script when the page is served from a folder):
// asks the runtime for the change stamp of the page's folders, every 300 ms while the page is
// visible and every second while it is hidden, and reloads the page when the stamp changes.
// Failed requests are ignored and the polling goes on.
export function watchRevision(
  fetchRevision: () => Promise<string>,
  visible: () => boolean,
  reload: () => void,
  wait: (ms: number) => Promise<void>
): () => void {
  let stopped = false;
  let previous: string | null = null;
  void (async () => {
    while (!stopped) {
      try {
        const revision = await fetchRevision();
        if (previous !== null && revision !== previous) {
          reload();
          return;
        }
        previous = revision;
      } catch {
        // The runtime may be restarting: ask again later.
      }
      await wait(visible() ? 300 : 1000);
    }
  })();
  return () => {
    stopped = true;
  };
}

if (typeof document !== "undefined") {
  const url = new URL("__vok_dev_revision", document.baseURI).toString();
  watchRevision(
    async () => {
      const response = await fetch(url, { cache: "no-store" });
      if (!response.ok) throw new Error(String(response.status));
      return (await response.text()).trim();
    },
    () => document.visibilityState === "visible",
    () => window.location.reload(),
    (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  );
}
