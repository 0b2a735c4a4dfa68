// The offline map view of the framed file page: the checked features of a GeoJSON file (from the
// file worker, file-preflight.ts) drawn with MapLibre GL JS on a blank "paper" background in the
// theme's colour, with no sources of its own, no world copies and no attribution. Its one worker
// (map-worker.ts) and every resource request of the map fail with "Offline maps cannot request
// network resources". Tools: Fit, Reset, Layers (Points, Lines, Areas) and Features (a search of
// at most 100 matches); a click picks the topmost feature, which becomes the selection.
import { Map as MapLibre, setWorkerCount, setWorkerUrl } from "../vendor/maplibre/maplibre-gl.mjs";
import { toolMenus, type ThemeColors } from "./view-tools.js";
import type { Bounds, MapChecks } from "./file-preflight.js";

const OFFLINE = "Offline maps cannot request network resources";
const HIGHLIGHT = "#335eb7";

type CheckedFeature = {
  id: string;
  properties: Record<string, unknown>;
  geometry: { type: string } | null;
  summary: { count: number; bounds: Bounds | [] };
};

export type MapOptions = {
  colors: ThemeColors;
  onSelect?: (value: Record<string, unknown>) => void;
  // The selection was cleared (Reset).
  onClear?: () => void;
  // Tells the page that the map cannot draw any more (its graphics context was lost).
  onFailure?: (message: string) => void;
};

// The selection value of a feature: its id, label, scalar properties, geometry type, number of
// positions and bounds; properties are dropped from the last until the value's JSON is at most
// 1,900 bytes.
export function featureFocus(feature: CheckedFeature): Record<string, unknown> {
  const props = feature.properties ?? {};
  const named = typeof props.name === "string" ? props.name : typeof props.title === "string" ? props.title : null;
  const label = (named ?? `Feature ${feature.id}`).slice(0, 120);
  const entries = Object.entries(props);
  const value = (n: number) => ({
    id: feature.id,
    label,
    properties: Object.fromEntries(entries.slice(0, n)),
    geometry_type: feature.geometry?.type ?? "Empty",
    count: feature.summary?.count ?? 0,
    bounds: feature.summary?.bounds ?? [],
  });
  const bytes = (v: unknown) => new TextEncoder().encode(JSON.stringify(v)).byteLength;
  let n = entries.length;
  while (n > 0 && bytes(value(n)) > 1900) n--;
  return value(n);
}

const clampTo = (expr: unknown, low: number, high: number) => ["max", low, ["min", high, expr]];
const selected = ["boolean", ["feature-state", "selected"], false];
const isType = (...types: string[]) => ["match", ["geometry-type"], types, true, false];

function layers(colors: ThemeColors) {
  const color = (name: string) => ["to-color", ["get", name], HIGHLIGHT];
  const number = (name: string, fallback: number) => ["to-number", ["coalesce", ["get", name], fallback], fallback];
  return [
    { id: "paper", type: "background", paint: { "background-color": colors.bg } },
    {
      id: "areas",
      type: "fill",
      source: "work",
      filter: isType("Polygon", "MultiPolygon"),
      paint: { "fill-color": color("fill"), "fill-opacity": ["case", selected, 0.32, clampTo(number("fill-opacity", 0.14), 0, 1)] },
    },
    {
      id: "lines",
      type: "line",
      source: "work",
      filter: isType("LineString", "MultiLineString"),
      paint: { "line-color": color("stroke"), "line-width": ["case", selected, 4, clampTo(number("stroke-width", 2), 1, 12)] },
    },
    {
      id: "area-edges",
      type: "line",
      source: "work",
      filter: isType("Polygon", "MultiPolygon"),
      paint: { "line-color": color("stroke"), "line-width": ["case", selected, 4, 2] },
    },
    {
      id: "points",
      type: "circle",
      source: "work",
      filter: isType("Point", "MultiPoint"),
      paint: {
        "circle-color": color("marker-color"),
        "circle-radius": ["case", selected, 8, 5],
        "circle-stroke-color": colors.bg,
        "circle-stroke-width": ["case", selected, 3, 2],
      },
    },
  ];
}

let workerSet = false;

// Draws the map in `area` with its tools in `toolbar`; settles once the features are drawn.
export async function showMap(area: HTMLElement, toolbar: HTMLElement, checks: MapChecks, options: MapOptions): Promise<{ dispose(): void }> {
  if (!workerSet) {
    setWorkerUrl(new URL("./map-worker.js", import.meta.url).href);
    setWorkerCount(1);
    workerSet = true;
  }
  const data = checks.data as { features: CheckedFeature[] };
  const features = data.features ?? [];
  // The drawn copy numbers the features (MapLibre's feature state needs a number); the checked
  // features stay as they were for the selection.
  const drawn = {
    type: "FeatureCollection",
    features: features.map((f, i) => ({ type: "Feature", id: i, properties: f.properties, geometry: f.geometry })),
  };
  const stage = document.createElement("div");
  stage.className = "map-stage";
  area.append(stage);
  let colors = options.colors;
  let map: any;
  try {
    map = new MapLibre({
      container: stage,
      // Changes of colour fade in unless the system asks for reduced motion.
      style: { version: 8, sources: {}, layers: [layers(colors)[0]], transition: { duration: colors.reduced ? 0 : 300, delay: 0 } },
      renderWorldCopies: false,
      attributionControl: false,
      fadeDuration: colors.reduced ? 0 : 300,
      transformRequest: () => {
        throw new Error(OFFLINE);
      },
    });
  } catch {
    stage.remove();
    throw new Error("This map cannot be shown on this computer");
  }
  try {
    await new Promise<void>((resolve, reject) => {
      map.once("load", () => resolve());
      map.once("error", (e: any) => reject(new Error(String(e?.error?.message || "This map cannot be shown on this computer"))));
    });
  } catch (e) {
    map.remove();
    stage.remove();
    throw e;
  }
  map.addSource("work", { type: "geojson", data: drawn });
  for (const layer of layers(colors).slice(1)) map.addLayer(layer);
  const canvas: HTMLCanvasElement = map.getCanvas();
  canvas.setAttribute("aria-label", "Map. Arrow keys move; plus and minus zoom. Features selects an item.");

  let current: number | null = null;
  const select = (index: number | null) => {
    if (current !== null) map.setFeatureState({ source: "work", id: current }, { selected: false });
    current = index;
    if (index === null) return;
    map.setFeatureState({ source: "work", id: index }, { selected: true });
    options.onSelect?.(featureFocus(features[index]));
  };
  const fit = () => {
    const b = checks.bounds;
    if (!b) return;
    map.fitBounds([[b[0], b[1]], [b[2], b[3]]], { padding: 40, maxZoom: 15, animate: false });
  };

  const own: HTMLElement[] = [];
  const button = (label: string, act: () => void) => {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = label;
    b.onclick = act;
    toolbar.append(b);
    own.push(b);
    return b;
  };
  button("Fit", fit);
  button("Reset", () => {
    map.jumpTo({ bearing: 0, pitch: 0 });
    fit();
    select(null);
    options.onClear?.();
  });
  const menus = toolMenus(area);
  // Layers: each kind of geometry shown or hidden (areas with their edges).
  const layersPanel = document.createElement("div");
  layersPanel.className = "map-layers";
  for (const [label, ids] of [["Points", ["points"]], ["Lines", ["lines"]], ["Areas", ["areas", "area-edges"]]] as [string, string[]][]) {
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = true;
    box.onchange = () => {
      for (const id of ids) map.setLayoutProperty(id, "visibility", box.checked ? "visible" : "none");
    };
    const row = document.createElement("label");
    row.append(box, ` ${label}`);
    layersPanel.append(row);
  }
  toolbar.append(menus.add("Layers", layersPanel).button);
  // Features: found by id or name, at most 100 listed.
  const featuresPanel = document.createElement("div");
  featuresPanel.className = "map-features";
  const find = document.createElement("input");
  find.type = "search";
  find.placeholder = "Find feature";
  find.setAttribute("aria-label", "Find feature");
  const list = document.createElement("div");
  list.className = "map-matches";
  featuresPanel.append(find, list);
  const nameOf = (f: CheckedFeature) => {
    const p = f.properties ?? {};
    return typeof p.name === "string" ? p.name : typeof p.title === "string" ? p.title : "";
  };
  const listMatches = () => {
    const needle = find.value.trim().toLowerCase();
    const rows: HTMLElement[] = [];
    for (let i = 0; i < features.length && rows.length < 100; i++) {
      const f = features[i];
      const name = nameOf(f);
      if (needle && !f.id.toLowerCase().includes(needle) && !name.toLowerCase().includes(needle)) continue;
      const row = document.createElement("button");
      row.type = "button";
      row.className = "map-feature";
      row.textContent = name ? `${name} · ${f.id}` : `Feature ${f.id}`;
      row.onclick = () => {
        select(i);
        menus.closeAll();
      };
      rows.push(row);
    }
    if (rows.length === 0) {
      const none = document.createElement("p");
      none.className = "map-none";
      none.textContent = "No matching features";
      rows.push(none);
    }
    list.replaceChildren(...rows);
  };
  find.oninput = listMatches;
  toolbar.append(
    menus.add("Features", featuresPanel, () => {
      listMatches();
      find.focus();
    }).button
  );

  map.on("click", (e: any) => {
    const shown = ["points", "lines", "areas"].filter((id) => map.getLayoutProperty(id, "visibility") !== "none");
    const hit = map.queryRenderedFeatures(e.point, { layers: shown })[0];
    select(typeof hit?.id === "number" ? hit.id : null);
  });
  const recolour = (event: Event) => {
    colors = (event as CustomEvent<ThemeColors>).detail ?? colors;
    map.setPaintProperty("paper", "background-color", colors.bg);
    map.setPaintProperty("points", "circle-stroke-color", colors.bg);
  };
  window.addEventListener("vok-file-theme", recolour);
  // A resize is applied once per frame.
  let pending = 0;
  const observer = new ResizeObserver(() => {
    if (pending) return;
    pending = requestAnimationFrame(() => {
      pending = 0;
      map.resize();
      menus.relayout();
    });
  });
  observer.observe(stage);
  map.on("webglcontextlost", () => options.onFailure?.("The map display was interrupted"));
  fit();
  // The map is ready once its features are drawn: a click before that would find nothing under
  // it, and a map opened again would replace the old one with an empty stage.
  await new Promise<void>((resolve) => map.once("idle", () => resolve()));

  let disposed = false;
  return {
    dispose() {
      if (disposed) return;
      disposed = true;
      for (const step of [
        () => observer.disconnect(),
        () => cancelAnimationFrame(pending),
        () => window.removeEventListener("vok-file-theme", recolour),
        () => menus.dispose(),
        () => own.forEach((b) => b.remove()),
        () => map.remove(),
        () => stage.remove(),
      ]) {
        try {
          step();
        } catch {
          // every step runs
        }
      }
    },
  };
}
