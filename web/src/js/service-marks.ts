// The marks of outside services that the program's own page files carry under "ext/": the
// model services' beside their names in the model picker ("ext/providers/"), the tools' on
// their plug-in cards ("ext/plugins/"). A provider named for one of its accounts ("claude~work")
// has its provider's mark; a provider or tool without one has none.
import { h } from "./dom.js";

const PROVIDER_MARKS: Readonly<Record<string, string>> = {
  claude: "providers/claude.svg",
  anthropic: "providers/anthropic.svg",
  codex: "providers/chatgpt.svg",
  openai: "providers/chatgpt.svg",
  ollama: "providers/ollama.svg",
  "opencode-go": "providers/opencode.svg",
};

const PLUGIN_MARKS: Readonly<Record<string, string>> = {
  blender: "plugins/blender.png",
  godot: "plugins/godot.svg",
  meshy: "plugins/meshy.webp",
};

// The file of a provider's mark below "ext/", or null.
function providerMarkFile(provider: string): string | null {
  const base = provider.split("~")[0];
  return Object.hasOwn(PROVIDER_MARKS, base) ? PROVIDER_MARKS[base] : null;
}

// The file of a plug-in card's mark below "ext/", or null.
function pluginMarkFile(card: string): string | null {
  return Object.hasOwn(PLUGIN_MARKS, card) ? PLUGIN_MARKS[card] : null;
}

// The mark drawn beside a name: a picture without words of its own (the name beside it says
// which service it is).
function mark(file: string | null): HTMLElement | null {
  if (!file) return null;
  return h("img", { class: "service-mark", src: `ext/${file}`, alt: "", "aria-hidden": "true", width: "16", height: "16", draggable: "false" });
}

export function providerMark(provider: string): HTMLElement | null {
  return mark(providerMarkFile(provider));
}

export function pluginMark(card: string): HTMLElement | null {
  return mark(pluginMarkFile(card));
}
