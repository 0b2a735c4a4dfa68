// The IFC model's element controls in the model view's toolbar: the "Storey" and "Category"
// filters, and two menus that exclude each other: an "Elements" list grouped under their
// storeys (each element's label, " · #" and its entity number), found by label, id or type with
// its "Find element" field ("No matching elements" when none), and a "Properties" panel for the
// selected element ("Select an element" until one is picked), with "First 32 properties" when
// they were cut. Built from the parsed elements only; nothing parses again.
import type { IfcElement } from "./ifc-checks.js";
import { toolMenus } from "./view-tools.js";

export function ifcControls(view: HTMLElement, toolbar: HTMLElement, model: { storeys: { id: string; label: string }[]; elements: IfcElement[] },
                            select: (element: IfcElement) => void,
                            filter: (visible: (ifc: number | undefined) => boolean) => void = () => undefined) {
  // The "Storey" and "Category" filters: they hide the meshes of other elements.
  const choose = (label: string, options: [string, string][]) => {
    const select = document.createElement("select");
    select.setAttribute("aria-label", label);
    for (const [value, text] of options) select.append(new Option(text, value));
    return select;
  };
  const storeyOptions: [string, string][] = [["*", "All storeys"], ...model.storeys.map((s): [string, string] => [s.id, s.label])];
  if (model.elements.some((e) => e.storey === "")) storeyOptions.push(["", "No storey"]);
  const storeyFilter = choose("Storey", storeyOptions);
  const categories = [...new Set(model.elements.map((e) => e.type))].sort();
  const categoryFilter = choose("Category", [["*", "All categories"], ...categories.map((c): [string, string] => [c, c])]);
  const byId = new Map(model.elements.map((e) => [e.id, e]));
  const apply = () => {
    const storey = storeyFilter.value;
    const category = categoryFilter.value;
    filter((ifc) => {
      const e = ifc === undefined ? undefined : byId.get(ifc);
      return !!e && (storey === "*" || e.storey === storey) && (category === "*" || e.type === category);
    });
    show(null);
  };
  storeyFilter.onchange = apply;
  categoryFilter.onchange = apply;
  const filters = document.createElement("div");
  filters.className = "ifc-filters";
  filters.append(storeyFilter, categoryFilter);
  const panel = document.createElement("section");
  panel.className = "ifc-properties";
  panel.setAttribute("aria-label", "Properties");
  const list = document.createElement("div");
  list.className = "ifc-elements";
  const find = document.createElement("input");
  find.type = "search";
  find.placeholder = "Find element";
  find.setAttribute("aria-label", "Find element");
  const none = document.createElement("p");
  none.className = "ifc-none";
  none.textContent = "No matching elements";
  none.hidden = true;
  list.append(find, none);
  const rows: { heading: HTMLElement; row: HTMLElement; element: IfcElement }[] = [];
  const storeyLabel = new Map(model.storeys.map((s) => [s.id, s.label]));
  const groups = new Map<string, IfcElement[]>();
  for (const e of model.elements) {
    const key = storeyLabel.get(e.storey) ?? "No storey";
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key)!.push(e);
  }
  for (const [storey, elements] of groups) {
    const heading = document.createElement("div");
    heading.className = "ifc-storey";
    heading.textContent = storey;
    list.append(heading);
    for (const e of elements) {
      const row = document.createElement("button");
      row.type = "button";
      row.className = "ifc-element";
      row.textContent = `${e.label} · #${e.id}`;
      row.onclick = () => {
        show(e);
        select(e);
      };
      list.append(row);
      rows.push({ heading, row, element: e });
    }
  }
  find.oninput = () => {
    const needle = find.value.trim().toLowerCase();
    const shown = new Set<HTMLElement>();
    for (const { heading, row, element } of rows) {
      const match = !needle || [element.label, String(element.id), element.type].some((t) => t.toLowerCase().includes(needle));
      row.hidden = !match;
      if (match) shown.add(heading);
    }
    for (const { heading } of rows) heading.hidden = !shown.has(heading);
    none.hidden = shown.size > 0;
  };
  const show = (e: IfcElement | null) => {
    for (const r of rows) r.row.toggleAttribute("aria-current", r.element === e);
    panel.replaceChildren();
    if (!e) {
      panel.textContent = "Select an element";
      return;
    }
    const title = document.createElement("div");
    title.className = "ifc-title";
    title.textContent = `${e.label} · #${e.id}`;
    const table = document.createElement("dl");
    const add = (name: string, value: unknown) => {
      const dt = document.createElement("dt");
      dt.textContent = name;
      const dd = document.createElement("dd");
      dd.textContent = String(value);
      table.append(dt, dd);
    };
    add("Type", e.type);
    add("GlobalId", e.globalId);
    for (const [name, value] of Object.entries(e.properties)) add(name, value);
    panel.append(title, table);
    if (e.properties_truncated) {
      const note = document.createElement("p");
      note.textContent = "First 32 properties";
      panel.append(note);
    }
  };
  show(null);
  const menus = toolMenus(view);
  const elements = menus.add("Elements", list, () => find.focus());
  const properties = menus.add("Properties", panel);
  toolbar.append(filters, elements.button, properties.button);
  // Both filters back to all elements, shown again.
  const reset = () => {
    storeyFilter.value = "*";
    categoryFilter.value = "*";
    apply();
  };
  return { show, reset, menus, dispose: () => (filters.remove(), menus.dispose()) };
}
