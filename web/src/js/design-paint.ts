// The design editor's colour editor: a modal dialog "{label} editor" of a paint (none, a solid
// colour or, for fills, a linear gradient of 2 to 16 stops kept sorted by position) and the
// object's opacity. A colour is picked on a square (saturation across, brightness down) or a
// wheel (hue by angle, saturation by distance, with a brightness slider), with its hue and its
// own opacity; it is typed in HEX, RGB or RGBA; or it is one of the design's named colours
// ("Use {name}"). Each part answers the keyboard: the square and the wheel move with the
// arrows (Shift for larger steps). Colours are written as "#" and six lower-case hexadecimal
// digits, two more for the alpha when it is below 1.
import { h, clear } from "./dom.js";
import { canvasColor } from "./design-canvas.js";
import type { DesignColorValue, DesignPaint, DesignStyle } from "./wire.js";

export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number;
}

// A colour as the value field takes it: hex of 3, 4, 6 or 8 digits, rgb() with values 0 to
// 255, rgba() with an alpha 0 to 1; null for anything else. `alpha` says whether the text gave
// one.
export function parseColor(text: string): (Rgba & { alpha: boolean }) | null {
  const t = text.trim().toLowerCase();
  let m = /^#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/.exec(t);
  if (m) {
    let d = m[1];
    if (d.length <= 4) d = [...d].map((c) => c + c).join("");
    const n = (i: number) => parseInt(d.slice(i, i + 2), 16);
    return { r: n(0), g: n(2), b: n(4), a: d.length === 8 ? n(6) / 255 : 1, alpha: d.length === 8 };
  }
  m = /^(rgba?)\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*(?:,\s*([01](?:\.\d+)?|\.\d+)\s*)?\)$/.exec(t);
  if (!m || (m[1] === "rgba") !== (m[5] !== undefined)) return null;
  const [r, g, b] = [m[2], m[3], m[4]].map(Number);
  const a = m[5] === undefined ? 1 : Number(m[5]);
  if ([r, g, b].some((v) => v > 255) || a > 1) return null;
  return { r, g, b, a, alpha: m[5] !== undefined };
}

// The colour as the design writes it: "#rrggbb", and "aa" when its alpha is below 1.
export function hexOf(c: Rgba): string {
  const two = (n: number) => Math.round(Math.min(255, Math.max(0, n))).toString(16).padStart(2, "0");
  const a = Math.round(Math.min(1, Math.max(0, c.a)) * 255);
  return `#${two(c.r)}${two(c.g)}${two(c.b)}${a < 255 ? two(a) : ""}`;
}

// A typed colour as the design writes it, or null when it is none.
export function colorHex(text: string): string | null {
  const c = parseColor(text);
  return c ? hexOf(c) : null;
}

export type ColorFormat = "hex" | "rgb" | "rgba";

// The colour in the value field's format; RGB leaves out the alpha, which the colour's
// opacity slider shows.
export function colorText(c: Rgba, format: ColorFormat): string {
  const [r, g, b] = [c.r, c.g, c.b].map((v) => Math.round(v));
  if (format === "rgb") return `rgb(${r}, ${g}, ${b})`;
  if (format === "rgba") return `rgba(${r}, ${g}, ${b}, ${Math.round(c.a * 100) / 100})`;
  return hexOf(c);
}

export interface Hsv {
  h: number; // 0 to 360
  s: number; // 0 to 1
  v: number; // 0 to 1
}

export function toHsv(c: Rgba): Hsv {
  const [r, g, b] = [c.r / 255, c.g / 255, c.b / 255];
  const max = Math.max(r, g, b);
  const d = max - Math.min(r, g, b);
  let hue = 0;
  if (d > 0) {
    if (max === r) hue = ((g - b) / d) % 6;
    else if (max === g) hue = (b - r) / d + 2;
    else hue = (r - g) / d + 4;
  }
  return { h: (hue * 60 + 360) % 360, s: max === 0 ? 0 : d / max, v: max };
}

export function fromHsv(c: Hsv, a: number): Rgba {
  const f = (n: number) => {
    const k = (n + c.h / 60) % 6;
    return 255 * (c.v - c.v * c.s * Math.max(0, Math.min(k, 4 - k, 1)));
  };
  return { r: f(5), g: f(3), b: f(1), a };
}

// The design's named colours, by name, with their light value.
export function namedColors(styles: Record<string, DesignStyle> | undefined): { name: string; value: string }[] {
  return Object.entries(styles ?? {})
    .filter((e): e is [string, Extract<DesignStyle, { kind: "color" }>] => e[1].kind === "color" && colorHex(e[1].light) !== null)
    .map(([name, style]) => ({ name, value: colorHex(style.light)! }))
    .sort((x, y) => x.name.localeCompare(y.name));
}

// The hex a colour value shows in the editor: a literal as it is, a named colour as its light
// value; null when it has none.
export function valueHex(v: DesignColorValue | null | undefined, styles: Record<string, DesignStyle> | undefined): string | null {
  try {
    return colorHex(canvasColor(v, styles, "light"));
  } catch {
    return null;
  }
}

// The CSS background a paint shows in the editor's preview.
export function paintPreview(paint: DesignPaint | null, styles: Record<string, DesignStyle> | undefined): string {
  if (!paint) return "transparent";
  if (paint.kind === "solid") return valueHex(paint.color, styles) ?? "transparent";
  const stops = paint.stops.map((st) => `${valueHex(st.color, styles) ?? "transparent"} ${Math.round(st.position * 10000) / 100}%`);
  return `linear-gradient(${paint.angle}deg, ${stops.join(", ")})`;
}

const SQUARE = { width: 256, height: 160 };
const WHEEL_RADIUS = 76;
const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n));

// The colour picker: a square or a wheel, hue, brightness (the wheel's) and opacity sliders,
// the value field with its format, and the named colours. `changed` hears every change (a
// named colour with its name, else null).
function colorPicker(styles: Record<string, DesignStyle> | undefined, changed: (hex: string, style: string | null) => void) {
  let hsv: Hsv = { h: 0, s: 0, v: 1 };
  let alpha = 1;
  let style: string | null = null;
  let mode: "square" | "wheel" = "square";
  // The colour as it was last set, typed or picked, exactly: a typed colour is not rounded
  // through the picker, and RGB text keeps the opacity the slider shows.
  let exact = "#ffffff";
  const square = h("canvas", { class: "design-color-square", width: SQUARE.width, height: SQUARE.height });
  const wheel = h("canvas", { class: "design-color-wheel", width: WHEEL_RADIUS * 2, height: WHEEL_RADIUS * 2 });
  const marker = h("span", { class: "design-color-marker", "aria-hidden": "true" });
  const area = h("div", {
    class: "design-color-area",
    id: "design-color-area",
    tabindex: "0",
    role: "slider",
    "aria-label": "Saturation and brightness",
  }, square, wheel, marker);
  const picker = h(
    "select",
    { id: "design-color-picker", "aria-label": "Picker", onchange: () => ((mode = picker.value as typeof mode), draw()) },
    h("option", { value: "square" }, "Square"),
    h("option", { value: "wheel" }, "Wheel")
  );
  const slider = (id: string, label: string, max: number) => h("input", { id, type: "range", min: "0", max: String(max), step: "1", "aria-label": label });
  const hue = slider("design-color-hue", "Hue", 360);
  const brightness = slider("design-color-brightness", "Brightness", 100);
  const opacity = slider("design-color-alpha", "Color opacity", 100);
  const brightnessRow = h("label", null, "Brightness ", brightness);
  const format = h(
    "select",
    { id: "design-color-format", "aria-label": "Color format", onchange: () => writeValue() },
    ["HEX", "RGB", "RGBA"].map((f) => h("option", { value: f.toLowerCase() }, f))
  );
  const value = h("input", { id: "design-color-value", class: "design-color-value", "aria-label": "Color", spellcheck: "false" });
  const swatches = h(
    "div",
    { class: "design-swatches", role: "group", "aria-label": "Named colors", hidden: namedColors(styles).length === 0 },
    namedColors(styles).map((c) =>
      h("button", {
        type: "button",
        class: "design-swatch-button",
        "aria-label": `Use ${c.name}`,
        title: c.name,
        style: `background:${c.value}`,
        onclick: () => {
          set(c.value);
          style = c.name;
          changed(exact, style);
        },
      })
    )
  );
  const current = () => hexOf(fromHsv(hsv, alpha));
  const writeValue = () => (value.value = colorText(parseColor(exact) ?? fromHsv(hsv, alpha), format.value as ColorFormat));
  const draw = () => {
    square.hidden = mode !== "square";
    wheel.hidden = mode !== "wheel";
    brightnessRow.hidden = mode !== "wheel";
    area.setAttribute("aria-label", mode === "square" ? "Saturation and brightness" : "Hue and saturation");
    area.setAttribute(
      "aria-valuetext",
      mode === "square" ? `Saturation ${Math.round(hsv.s * 100)}%, brightness ${Math.round(hsv.v * 100)}%` : `Hue ${Math.round(hsv.h)}°, saturation ${Math.round(hsv.s * 100)}%`
    );
    hue.value = String(Math.round(hsv.h));
    brightness.value = String(Math.round(hsv.v * 100));
    opacity.value = String(Math.round(alpha * 100));
    const ctx = (mode === "square" ? square : wheel).getContext("2d");
    if (ctx && mode === "square") {
      ctx.fillStyle = `hsl(${hsv.h} 100% 50%)`;
      ctx.fillRect(0, 0, SQUARE.width, SQUARE.height);
      const across = ctx.createLinearGradient(0, 0, SQUARE.width, 0);
      across.addColorStop(0, "#fff");
      across.addColorStop(1, "rgba(255,255,255,0)");
      ctx.fillStyle = across;
      ctx.fillRect(0, 0, SQUARE.width, SQUARE.height);
      const down = ctx.createLinearGradient(0, 0, 0, SQUARE.height);
      down.addColorStop(0, "rgba(0,0,0,0)");
      down.addColorStop(1, "#000");
      ctx.fillStyle = down;
      ctx.fillRect(0, 0, SQUARE.width, SQUARE.height);
      marker.style.left = `${hsv.s * 100}%`;
      marker.style.top = `${(1 - hsv.v) * 100}%`;
    } else if (ctx) {
      const r = WHEEL_RADIUS;
      ctx.clearRect(0, 0, r * 2, r * 2);
      const around = ctx.createConicGradient(0, r, r);
      for (let d = 0; d <= 360; d += 60) around.addColorStop(d / 360, `hsl(${d} 100% 50%)`);
      ctx.beginPath();
      ctx.arc(r, r, r, 0, Math.PI * 2);
      ctx.fillStyle = around;
      ctx.fill();
      const inward = ctx.createRadialGradient(r, r, 0, r, r, r);
      inward.addColorStop(0, "#fff");
      inward.addColorStop(1, "rgba(255,255,255,0)");
      ctx.fillStyle = inward;
      ctx.fill();
      ctx.fillStyle = `rgba(0,0,0,${1 - hsv.v})`;
      ctx.fill();
      const angle = (hsv.h * Math.PI) / 180;
      marker.style.left = `${50 + Math.cos(angle) * hsv.s * 50}%`;
      marker.style.top = `${50 + Math.sin(angle) * hsv.s * 50}%`;
    }
    marker.style.background = hexOf(fromHsv(hsv, 1));
  };
  const moved = () => {
    style = null;
    exact = current();
    draw();
    writeValue();
    changed(current(), null);
  };
  // A point of the square or the wheel, from the pointer.
  const pick = (e: PointerEvent) => {
    const box = (mode === "square" ? square : wheel).getBoundingClientRect();
    const x = e.clientX - box.left;
    const y = e.clientY - box.top;
    if (mode === "square") hsv = { ...hsv, s: clamp(x / box.width, 0, 1), v: clamp(1 - y / box.height, 0, 1) };
    else {
      const dx = x - box.width / 2;
      const dy = y - box.height / 2;
      hsv = { ...hsv, h: ((Math.atan2(dy, dx) * 180) / Math.PI + 360) % 360, s: clamp(Math.hypot(dx, dy) / (box.width / 2), 0, 1) };
    }
    moved();
  };
  area.addEventListener("pointerdown", (e) => {
    area.setPointerCapture(e.pointerId);
    area.focus();
    pick(e);
  });
  area.addEventListener("pointermove", (e) => {
    if (area.hasPointerCapture(e.pointerId)) pick(e);
  });
  area.addEventListener("keydown", (e) => {
    const step = e.shiftKey ? 0.1 : 0.01;
    const across = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    const down = e.key === "ArrowDown" ? 1 : e.key === "ArrowUp" ? -1 : 0;
    if (across === 0 && down === 0) return;
    e.preventDefault();
    if (mode === "square") hsv = { ...hsv, s: clamp(hsv.s + across * step, 0, 1), v: clamp(hsv.v - down * step, 0, 1) };
    else hsv = { ...hsv, h: (hsv.h + across * step * 360 + 360) % 360, s: clamp(hsv.s - down * step, 0, 1) };
    moved();
  });
  hue.addEventListener("input", () => ((hsv = { ...hsv, h: Number(hue.value) % 360 }), moved()));
  brightness.addEventListener("input", () => ((hsv = { ...hsv, v: Number(brightness.value) / 100 }), moved()));
  opacity.addEventListener("input", () => ((alpha = Number(opacity.value) / 100), moved()));
  // A typed colour takes the picker with it when it is one; the alpha only when it names one.
  value.addEventListener("input", () => {
    const c = parseColor(value.value);
    if (!c) return;
    hsv = toHsv(c);
    if (c.alpha || format.value !== "rgb") alpha = c.a;
    style = null;
    exact = hexOf({ ...c, a: alpha });
    draw();
    changed(exact, null);
  });
  value.addEventListener("change", () => {
    if (parseColor(value.value)) writeValue();
  });
  // Sets the picker to `text` (a colour the value field takes), without telling `changed`.
  const set = (text: string) => {
    const c = parseColor(text);
    if (!c) {
      value.value = text;
      return;
    }
    hsv = toHsv(c);
    alpha = c.a;
    style = null;
    exact = hexOf(c);
    draw();
    writeValue();
  };
  const element = h(
    "div",
    { class: "design-color-picker" },
    h("label", null, "Picker ", picker),
    area,
    h("label", null, "Hue ", hue),
    brightnessRow,
    h("label", null, "Color opacity ", opacity),
    h("div", { class: "design-color-field" }, format, value),
    swatches.childElementCount > 0 ? h("p", { class: "design-color-names" }, "Named colors") : null,
    swatches
  );
  return {
    element,
    value,
    set,
    // The colour as the design writes it, or null while the typed text is no colour.
    typed: (): string | null => (parseColor(value.value) ? exact : null),
    focus: () => (value.focus(), value.select()),
  };
}

export interface PaintOptions {
  label: string;
  paint: DesignPaint | null;
  // The object's opacity, 0 to 1.
  opacity: number;
  styles: Record<string, DesignStyle> | undefined;
  // Fills may be gradients.
  gradient: boolean;
  // Sends the paint and the object's opacity; answers the message to show when it could not.
  apply(paint: DesignPaint | null, opacity: number): Promise<string | null>;
  close(): void;
}

// The colour editor's dialog; `dispose` takes it away.
export function openPaint(o: PaintOptions): { element: HTMLElement; dispose(): void; focus(): void } {
  const message = h("p", { class: "design-color-message", id: "design-color-message", role: "alert" });
  const preview = h("span", { class: "design-paint-preview", id: "design-paint-preview", "aria-hidden": "true" });
  const type = h(
    "select",
    { id: "design-paint-type", "aria-label": "Paint type", onchange: () => shape() },
    (o.gradient ? ["None", "Solid", "Gradient"] : ["None", "Solid"]).map((t) => h("option", { value: t.toLowerCase() }, t))
  );
  type.value = o.paint?.kind === "linear_gradient" && o.gradient ? "gradient" : o.paint ? "solid" : "none";
  // The solid colour: a literal, or a named colour while the person keeps it.
  let solid: DesignColorValue = o.paint?.kind === "solid" ? o.paint.color : { kind: "literal", value: "#d7dbe2" };
  let stops: { position: number; color: DesignColorValue }[] = [
    { position: 0, color: solid },
    { position: 100, color: { kind: "literal", value: "#d7dbe2" } },
  ];
  const angle = h("input", { id: "design-gradient-angle", type: "number", min: "-360", max: "360", value: "90", "aria-label": "Gradient angle" });
  if (o.paint?.kind === "linear_gradient") {
    angle.value = String(o.paint.angle);
    stops = o.paint.stops.map((st) => ({ position: Math.round(st.position * 100), color: st.color }));
    solid = stops[0]?.color ?? solid;
  }
  let chosen = 0;
  const colour = colorPicker(o.styles, (hex, style) => {
    const value: DesignColorValue = style ? { kind: "style", value: style } : { kind: "literal", value: hex };
    if (type.value === "gradient" && stops[chosen]) {
      stops[chosen].color = value;
      const field = stopList.querySelectorAll<HTMLInputElement>(".design-stop-color")[chosen];
      if (field) field.value = valueHex(value, o.styles) ?? hex;
    } else solid = value;
    message.textContent = "";
    drawPreview();
  });
  const stopList = h("ol", { class: "design-stops", id: "design-stops" });
  const addStop = h(
    "button",
    {
      type: "button",
      id: "design-stop-add",
      onclick: () => {
        if (stops.length >= 16) return;
        stops.push({ position: 50, color: stops[chosen]?.color ?? { kind: "literal", value: "#d7dbe2" } });
        sortStops();
        drawStops();
      },
    },
    "Add stop"
  );
  const removeStop = h(
    "button",
    {
      type: "button",
      id: "design-stop-remove",
      onclick: () => {
        if (stops.length <= 2) return;
        stops.splice(chosen, 1);
        chosen = Math.min(chosen, stops.length - 1);
        drawStops();
        colour.set(valueHex(stops[chosen].color, o.styles) ?? "#d7dbe2");
      },
    },
    "Remove stop"
  );
  const sortStops = () => {
    const keep = stops[chosen];
    stops.sort((a, b) => a.position - b.position);
    chosen = Math.max(0, stops.indexOf(keep));
  };
  const drawStops = () => {
    clear(stopList);
    stops.forEach((stop, i) => {
      const position = h("input", { type: "number", min: "0", max: "100", value: String(stop.position), class: "design-stop-position", "aria-label": `Stop ${i + 1} position` });
      const text = h("input", { value: valueHex(stop.color, o.styles) ?? "", class: "design-stop-color", "aria-label": `Stop ${i + 1} color`, spellcheck: "false" });
      position.addEventListener("change", () => ((stop.position = Number(position.value)), sortStops(), drawStops(), drawPreview()));
      text.addEventListener("change", () => {
        const hex = colorHex(text.value);
        stop.color = { kind: "literal", value: hex ?? text.value };
        if (i === chosen && hex) colour.set(hex);
        drawPreview();
      });
      const pick = h("input", {
        type: "radio",
        name: "design-stop",
        checked: i === chosen,
        "aria-label": `Choose stop ${i + 1}`,
        onchange: () => {
          chosen = i;
          colour.set(valueHex(stop.color, o.styles) ?? "#d7dbe2");
        },
      });
      stopList.append(h("li", null, pick, position, "% ", text));
    });
    addStop.disabled = stops.length >= 16;
    removeStop.disabled = stops.length <= 2;
  };
  const gradient = h("div", { class: "design-paint-gradient" }, h("label", null, "Angle ", angle, " °"), stopList, h("div", { class: "design-paint-actions" }, addStop, removeStop));
  const objectOpacity = h("input", { id: "design-color-opacity", type: "number", min: "0", max: "100", value: String(Math.round(o.opacity * 100)), "aria-label": "Object opacity" });
  // The paint the dialog holds, or the message of what is wrong with it.
  const paintOf = (): { paint: DesignPaint | null } | string => {
    if (type.value === "none") return { paint: null };
    if (type.value === "solid") {
      if (solid.kind === "style") return { paint: { kind: "solid", color: solid } };
      const hex = colour.typed();
      return hex ? { paint: { kind: "solid", color: { kind: "literal", value: hex } } } : "Enter a hex, rgb() or rgba() color";
    }
    const a = Number(angle.value);
    if (!Number.isFinite(a) || a < -360 || a > 360 || stops.some((st) => !Number.isFinite(st.position) || st.position < 0 || st.position > 100))
      return "Check the gradient angle and stop positions";
    const colours = stops.map((st): DesignColorValue | null => (st.color.kind === "style" ? st.color : colorHex(st.color.value) === null ? null : { kind: "literal", value: colorHex(st.color.value)! }));
    if (colours.some((c) => c === null)) return "Enter a hex, rgb() or rgba() color";
    return { paint: { kind: "linear_gradient", angle: a, stops: stops.map((st, i) => ({ position: st.position / 100, color: colours[i]! })) } };
  };
  const drawPreview = () => {
    const made = paintOf();
    preview.style.background = typeof made === "string" ? "transparent" : paintPreview(made.paint, o.styles);
  };
  const shape = () => {
    colour.element.hidden = type.value === "none";
    gradient.hidden = type.value !== "gradient";
    if (type.value === "gradient") {
      drawStops();
      colour.set(valueHex(stops[chosen]?.color, o.styles) ?? "#d7dbe2");
    } else colour.set(valueHex(solid, o.styles) ?? "#d7dbe2");
    drawPreview();
  };
  angle.addEventListener("input", drawPreview);
  const apply = async () => {
    const made = paintOf();
    const opacity = Number(objectOpacity.value);
    if (typeof made === "string") return void (message.textContent = made);
    if (!Number.isFinite(opacity) || opacity < 0 || opacity > 100) return void (message.textContent = "Enter an opacity from 0 to 100%");
    const refused = await o.apply(made.paint, opacity / 100);
    if (refused) message.textContent = refused;
    else o.close();
  };
  const element = h(
    "div",
    {
      class: "design-paint",
      id: "design-paint",
      role: "dialog",
      "aria-modal": "true",
      "aria-label": `${o.label} editor`,
      onkeydown: (ev: Event) => {
        const e = ev as KeyboardEvent;
        if (e.key === "Escape") (e.stopPropagation(), o.close());
        if (e.key === "Enter" && (e.target as HTMLElement).tagName === "INPUT" && (e.target as HTMLInputElement).type !== "range") void apply();
      },
    },
    h("h4", null, preview, `${o.label} editor`),
    h("label", null, "Paint ", type),
    colour.element,
    gradient,
    h("label", null, "Object opacity ", objectOpacity, " %"),
    message,
    h(
      "div",
      { class: "design-paint-actions" },
      h("button", { type: "button", id: "design-color-apply", class: "primary", onclick: () => void apply() }, "Apply"),
      h("button", { type: "button", id: "design-color-cancel", onclick: () => o.close() }, "Cancel")
    )
  );
  shape();
  return {
    element,
    dispose: () => element.remove(),
    focus: () => (type.value === "none" ? type.focus() : colour.focus()),
  };
}
