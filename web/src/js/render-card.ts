// A Blender render's card in the chat (registered by chat-view.ts, loaded with the first one).
import { h, styleSheet } from "./dom.js";
import { resource } from "./wire.js";
import type { CardPage, ToolCall } from "./design-cards.js";

// A Blender render's picture under its step: the PNG among the files it saved in the project
// (its output's "files"), read from the project ("file_media") and shown with its name.
export async function renderPicture(element: HTMLElement, call: ToolCall, page: CardPage): Promise<{ dispose(): void } | void> {
  const output = (call.output ?? {}) as { name?: unknown; files?: unknown };
  const files = Array.isArray(output.files) ? output.files.filter((f): f is string => typeof f === "string") : [];
  const picture = files.find((f) => /\.png$/i.test(f));
  const location = page.summary?.location;
  if (!picture || !location) return;
  await styleSheet("render-card.css");
  const name = typeof output.name === "string" && output.name !== "" ? output.name : picture.split("/").pop()!;
  let url = "";
  try {
    const media = (await resource(page.call, { location, kind: "file", id: picture }, "file_media", null)) as { media_type?: unknown; data?: unknown };
    if (media?.media_type !== "image/png" || typeof media.data !== "string") throw new Error("The picture could not be read");
    const bytes = Uint8Array.from(atob(media.data), (c) => c.charCodeAt(0));
    url = URL.createObjectURL(new Blob([bytes], { type: "image/png" }));
    element.append(
      h("figure", { class: "render-card" }, h("img", { class: "render-picture", src: url, alt: `${name}, rendered with Blender` }), h("figcaption", { class: "render-name" }, `${name} · ${picture}`))
    );
  } catch (e) {
    element.append(h("p", { class: "render-card render-missing tone-muted" }, `The picture of ${name} could not be shown: ${e instanceof Error ? e.message : String(e)}`));
  }
  return { dispose: () => url && URL.revokeObjectURL(url) };
}
