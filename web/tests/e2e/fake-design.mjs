// Design Studio in the fake runtime: the project's design calls ("reduzuv.design_*") on designs
// kept in memory, with the answers the host declares. A command is applied on its base revision
// only (a stale one is refused as the host refuses it), undo and redo walk the kept revisions,
// saved edits are kept whole by id, and one agent proposal can be placed to review. `lose`
// makes the next command fail as a lost connection would, after the saved edit was kept.
import { createHash, randomUUID } from "node:crypto";

const ID = /^[A-Za-z0-9_-]{1,128}$/;
const OWNER = "project-owner-1";

function emptyDocument(id, name) {
  return {
    schema_version: 1,
    document_id: id,
    revision: 0,
    name,
    page_ids: [],
    pages: {},
    nodes: {},
    component_defs: {},
    styles: {},
    assets: {},
    interaction_links: [],
    detachments: [],
  };
}

const digest = (value) => createHash("sha256").update(JSON.stringify(value)).digest("hex");

export class FakeDesign {
  constructor(host) {
    this.host = host;
    this.enabled = false;
    this.generation = 0;
    this.designs = new Map(); // id -> { versions: [doc…], at: index of the current, undo: [ids] }
    this.drafts = new Map(); // id -> draft
    this.proposals = new Map();
    this.lose = 0;
    // Commands answered "Project is busy" before one is taken.
    this.busy = 0;
    // A name another window saves right after the next command, before its answer.
    this.race = null;
    this.uploads = new Map();
    // Commands applied whose answer is lost on the way back.
    this.loseAnswer = 0;
    this.committed = new Map();
    // Calls of these names that fail once each before they work.
    this.failing = new Set();
    this.calls = [];
  }

  current(id) {
    const d = this.designs.get(id);
    if (!d) throw new Error("Design not found");
    return d;
  }

  answer(d, receipt) {
    const document = structuredClone(d.versions[d.at]);
    const out = { receipt, document };
    if (d.at > 0) out.undo = `u${d.at}`;
    if (d.at < d.versions.length - 1) out.redo = `r${d.at + 1}`;
    return out;
  }

  // Applies the operations the page sends; anything else is refused as the host refuses it.
  apply(doc, operations) {
    const next = structuredClone(doc);
    for (const op of operations) {
      if (op.kind === "insert_node") {
        if (!ID.test(op.id) || next.nodes[op.id]) throw new Error("Node identity is already used");
        const node = { ...op.node, parent_id: op.parent_id };
        if (op.parent_id !== null) {
          const parent = next.nodes[op.parent_id];
          if (!parent) throw new Error("Parent node not found");
          parent.child_ids.splice(op.index, 0, op.id);
        }
        next.nodes[op.id] = node;
      } else if (op.kind === "replace_node") {
        if (!next.nodes[op.id]) throw new Error("Node not found");
        next.nodes[op.id] = op.node;
      } else if (op.kind === "remove_node") {
        const node = next.nodes[op.id];
        if (!node) throw new Error("Node not found");
        if (node.parent_id !== null) next.nodes[node.parent_id].child_ids = next.nodes[node.parent_id].child_ids.filter((c) => c !== op.id);
        const drop = (id) => {
          for (const c of next.nodes[id].child_ids) drop(c);
          delete next.nodes[id];
        };
        drop(op.id);
      } else if (op.kind === "set_locked") {
        if (!next.nodes[op.id]) throw new Error("Node not found");
        next.nodes[op.id].locked = op.locked;
      } else if (op.kind === "move_node") {
        const node = next.nodes[op.id];
        if (!node || node.parent_id !== op.parent_id) throw new Error("Node not found");
        const list = next.nodes[op.parent_id].child_ids.filter((c) => c !== op.id);
        if (op.index < 0 || op.index > list.length) throw new Error("Index out of range");
        list.splice(op.index, 0, op.id);
        next.nodes[op.parent_id].child_ids = list;
      } else if (op.kind === "set_text") {
        const node = next.nodes[op.id];
        if (node?.kind.kind !== "text") throw new Error("Text node not found");
        node.kind = { kind: "text", text: op.text };
      } else if (op.kind === "rename") {
        next.name = op.name;
      } else {
        throw new Error(`Unsupported operation ${op.kind}`);
      }
    }
    next.revision = doc.revision + 1;
    return next;
  }

  // A design with a screen "s" holding a shape "f", made while Studio is on.
  seed(id) {
    this.enabled = true;
    this.handle("reduzuv.design_create", { document_id: id, name: "Untitled" });
    const node = (name, parent, kind, w, h, fill, children = []) => ({
      name,
      parent_id: parent,
      child_ids: children,
      geometry: { x: parent ? 40 : 0, y: parent ? 40 : 0, width: { kind: "fixed", value: w }, height: { kind: "fixed", value: h } },
      layout: { kind: "free" },
      appearance: { fill: { kind: "solid", color: { kind: "literal", value: fill } }, text_color: null, stroke: null, radius: 0, opacity: 1, shadows: [], clip: false, text_style: null },
      breakpoints: [],
      visible: true,
      locked: false,
      kind,
    });
    const doc = this.current(id).versions[0];
    doc.nodes.s = node("Screen 1", null, { kind: "screen" }, 390, 300, "#ffffff", ["f"]);
    doc.nodes.f = node("Frame", "s", { kind: "shape", shape: { kind: "rectangle" } }, 160, 120, "#d7dbe2");
    return doc;
  }

  // A proposal an agent made on the design's current revision: the shape `node` gets `fill`.
  propose(designId, node, fill) {
    const d = this.current(designId);
    const original = d.versions[d.at];
    const proposed = structuredClone(original);
    proposed.nodes[node].appearance.fill = { kind: "solid", color: { kind: "literal", value: fill } };
    const id = `p-${createHash("sha256").update(`${designId}:${node}:${fill}`).digest("hex").slice(0, 32)}`;
    const patch = digest({ node, fill });
    this.proposals.set(id, { id, designId, patch, base: original.revision, proposed, status: "pending", discards: [] });
    return { proposal_id: id, document_id: designId, patch_digest: patch };
  }

  handle(name, p) {
    this.calls.push({ name, params: structuredClone(p) });
    if (this.failing.delete(name)) throw new Error(`${name} failed`);
    switch (name) {
      case "reduzuv.design_status":
        return { enabled: this.enabled, generation: this.generation, owner: OWNER };
      case "reduzuv.design_set_enabled": {
        if (p.expected_generation !== this.generation || p.expected_owner !== OWNER) throw new Error("Design Studio availability changed");
        this.enabled = p.enabled === true;
        this.generation += 1;
        return {
          receipt: { action_id: p.action_id, project: OWNER, action: { kind: "set_enabled", enabled: this.enabled }, generation: this.generation, terminal: true },
          enabled: this.enabled,
        };
      }
      case "reduzuv.design_list":
        return {
          designs: [...this.designs.entries()].map(([id, d]) => ({ document_id: id, name: d.versions[d.at].name, revision: d.versions[d.at].revision })),
        };
      case "reduzuv.design_create": {
        if (!this.enabled) throw new Error("Design Studio is disabled for this project");
        if (!ID.test(p.document_id ?? "")) throw new Error("Design identity is invalid");
        if (!this.designs.has(p.document_id)) this.designs.set(p.document_id, { versions: [emptyDocument(p.document_id, p.name ?? "Untitled")], at: 0 });
        return { document: structuredClone(this.current(p.document_id).versions[0]) };
      }
      case "reduzuv.design_open": {
        const d = this.current(p.document_id);
        const { document, undo, redo } = this.answer(d, null);
        return { document, editable: this.enabled, ...(undo ? { undo } : {}), ...(redo ? { redo } : {}) };
      }
      case "reduzuv.design_command": {
        const d = this.current(p.document_id);
        const doc = d.versions[d.at];
        if (p.base_revision !== doc.revision) throw new Error("Design revision changed");
        if (this.busy > 0) {
          this.busy -= 1;
          throw new Error("Project is busy");
        }
        if (this.lose > 0) {
          this.lose -= 1;
          throw new Error("The runtime did not answer");
        }
        d.versions = d.versions.slice(0, d.at + 1);
        d.versions.push(this.apply(doc, p.operations));
        d.at += 1;
        const revision = d.versions[d.at].revision;
        this.committed.set(p.command_id, { command_id: p.command_id, document_id: p.document_id, revision });
        if (this.loseAnswer > 0) {
          this.loseAnswer -= 1;
          throw new Error("The runtime did not answer");
        }
        if (this.race !== null) {
          d.versions.push(this.apply(d.versions[d.at], [{ kind: "rename", name: this.race }]));
          d.at += 1;
          this.race = null;
        }
        return this.answer(d, { command_id: p.command_id, document_id: p.document_id, revision });
      }
      case "reduzuv.design_history": {
        const d = this.current(p.document_id);
        const doc = d.versions[d.at];
        if (p.base_revision !== doc.revision) throw new Error("Design revision changed");
        const expected = p.direction === "undo" ? `u${d.at}` : `r${d.at + 1}`;
        if (p.target_id !== expected) throw new Error("History target changed");
        // Undo and redo are new revisions holding an earlier or later version's content.
        const index = p.direction === "undo" ? d.at - 1 : d.at + 1;
        const content = structuredClone(d.versions[index]);
        d.at = index;
        d.versions[index] = { ...content, revision: doc.revision + 1 };
        return this.answer(d, { command_id: p.command_id, document_id: p.document_id, revision: doc.revision + 1 });
      }
      case "reduzuv.design_abandon_manual": {
        const receipt = this.committed.get(p.command_id);
        if (receipt) return { status: "committed", receipt };
        return { status: "abandoned", command_id: p.command_id, document_id: p.document_id };
      }
      case "reduzuv.design_draft_save":
        if (!ID.test(p.draft_id ?? "")) throw new Error("Saved edit identity is invalid");
        this.drafts.set(p.draft_id, structuredClone(p.draft));
        return { draft_id: p.draft_id };
      case "reduzuv.design_draft_upload_begin": {
        const known = this.uploads.get(p.draft_id);
        if (known && (known.bytes !== p.bytes || known.sha256 !== p.sha256)) throw new Error("Saved edit identity is already used");
        if (!known) this.uploads.set(p.draft_id, { bytes: p.bytes, sha256: p.sha256, chunks: new Map() });
        return { draft_id: p.draft_id, status: "uploading" };
      }
      case "reduzuv.design_draft_upload_chunk": {
        const upload = this.uploads.get(p.draft_id);
        if (!upload) throw new Error("Saved edit upload not found");
        const data = Buffer.from(p.data, "base64");
        const expected = Math.min(1024 * 1024, upload.bytes - p.index * 1024 * 1024);
        if (expected <= 0 || data.length !== expected) throw new Error("Chunk has the wrong size");
        upload.chunks.set(p.index, data);
        return { draft_id: p.draft_id, index: p.index };
      }
      case "reduzuv.design_draft_upload_finish": {
        const upload = this.uploads.get(p.draft_id);
        if (!upload) throw new Error("Saved edit upload not found");
        const parts = [...upload.chunks.keys()].sort((a, b) => a - b).map((i) => upload.chunks.get(i));
        const bytes = Buffer.concat(parts);
        if (bytes.length !== upload.bytes || createHash("sha256").update(bytes).digest("hex") !== upload.sha256) throw new Error("Saved edit upload does not match its digest");
        this.drafts.set(p.draft_id, JSON.parse(bytes.toString("utf8")));
        this.uploads.delete(p.draft_id);
        return { draft_id: p.draft_id };
      }
      case "reduzuv.design_draft_list":
        return {
          drafts: [...this.drafts.entries()].map(([id, draft]) => ({
            id,
            document_id: draft.document.document_id,
            status: "ready",
            bytes: Buffer.byteLength(JSON.stringify(draft)),
          })),
          next: null,
        };
      case "reduzuv.design_draft_open": {
        const draft = this.drafts.get(p.draft_id);
        if (!draft) throw new Error("Saved edit not found");
        return { draft: structuredClone(draft) };
      }
      case "reduzuv.design_draft_remove":
        return { removed: this.drafts.delete(p.draft_id) };
      case "reduzuv.design_proposal": {
        const q = this.proposals.get(p.proposal_id);
        if (!q) throw new Error("Proposal not found");
        const d = this.current(q.designId);
        const original = d.versions.find((v) => v.revision === q.base) ?? null;
        return {
          proposal: { proposal_id: q.id, patch_digest: q.patch, document_id: q.designId, base_revision: q.base, summary: "Make the frame blue", status: q.status },
          preview: original ? { original: structuredClone(original), proposed: structuredClone({ ...q.proposed, revision: q.base + 1 }) } : { unavailable: "The design changed since" },
        };
      }
      case "reduzuv.design_keep": {
        const q = this.proposals.get(p.proposal_id);
        if (!q || q.status !== "pending" || p.patch_digest !== q.patch) throw new Error("Proposal changed");
        const d = this.current(q.designId);
        const doc = d.versions[d.at];
        if (doc.revision !== q.base) throw new Error("Proposal is out of date");
        d.versions = d.versions.slice(0, d.at + 1);
        d.versions.push({ ...structuredClone(q.proposed), revision: doc.revision + 1 });
        d.at += 1;
        q.status = "accepted";
        this.host.emit({ kind: "ext", name: "reduzuv:design_changed", payload: { document_id: q.designId, revision: doc.revision + 1 } });
        return this.answer(d, { command_id: q.id, document_id: q.designId, revision: doc.revision + 1 });
      }
      case "reduzuv.design_discard": {
        const q = this.proposals.get(p.proposal_id);
        if (!q) throw new Error("Proposal not found");
        q.discards.push(p.action_id);
        if (q.status === "pending") q.status = "discarded";
        return {};
      }
      default:
        throw new Error(`no handler named \`${name}\``);
    }
  }
}

// ---- The design editor's arranging, styles, components and links --------------------------
// Operations beyond the ones above (pages, styles, assets, components, links, moves between
// parents, recovering detached parts) and the calls the editor's menus use: a built-in font
// installed ("reduzuv.design_font"), the component projection of a design
// ("reduzuv.design_projection", busy `projectionBusy` times first), a detach plan
// ("reduzuv.design_prepare_detach"), and saved edits listed `draftPage` at a time.
const FONT_DIGEST = "3100e775e8616cd2611beecfa23a4263d7037586789b43f035236a2e6fbd4c62";
const baseApply = FakeDesign.prototype.apply;
FakeDesign.prototype.apply = function (doc, operations) {
  let next = structuredClone(doc);
  for (const op of operations) {
    if (op.kind === "set_page") {
      if (!next.pages[op.id]) next.page_ids.push(op.id);
      next.pages[op.id] = op.page;
    } else if (op.kind === "set_style") {
      if (!ID.test(op.id ?? "")) throw new Error("Invalid style id");
      next.styles[op.id] = op.style;
    } else if (op.kind === "set_asset") {
      next.assets[op.id] = op.asset;
    } else if (op.kind === "set_component") {
      if (!ID.test(op.id ?? "")) throw new Error("Invalid component id");
      next.component_defs[op.id] = op.component;
    } else if (op.kind === "set_links") {
      const sources = new Set();
      for (const l of op.links) {
        if (sources.has(l.source_id)) throw new Error("Duplicate interaction source");
        sources.add(l.source_id);
      }
      next.interaction_links = op.links;
    } else if (op.kind === "move_node") {
      const node = next.nodes[op.id];
      if (!node) throw new Error("Node not found");
      if (node.parent_id) next.nodes[node.parent_id].child_ids = next.nodes[node.parent_id].child_ids.filter((c) => c !== op.id);
      if (op.parent_id !== null) {
        const list = next.nodes[op.parent_id]?.child_ids;
        if (!list || op.index < 0 || op.index > list.length) throw new Error("Index out of range");
        list.splice(op.index, 0, op.id);
      }
      node.parent_id = op.parent_id;
    } else if (op.kind === "recover_detachment") {
      const at = next.detachments.findIndex((d) => d.owner_instance_id === op.owner_instance_id && d.definition_node_id === op.definition_node_id);
      if (at < 0) throw new Error("Missing detachment");
      const [d] = next.detachments.splice(at, 1);
      next.nodes[d.root_id].parent_id = op.parent_id;
      next.nodes[op.parent_id].child_ids.splice(op.index, 0, d.root_id);
    } else {
      const revision = next.revision;
      next = baseApply.call(this, next, [op]);
      next.revision = revision;
    }
  }
  next.revision = doc.revision + 1;
  return next;
};

// The resolved tree of one root: instances expanded with their text overrides, and the
// overrides that found no node.
function resolveRoot(doc, rootId) {
  const orphans = [];
  const node = (id, chain, scopes, depth) => {
    if (depth > 64) throw new Error("Expanded design exceeds depth limit");
    const n = structuredClone(doc.nodes[id]);
    for (const s of scopes) {
      const rel = chain.slice(s.depth);
      for (const o of s.overrides) {
        if (o.definition_node_id === id && JSON.stringify(o.instance_chain) === JSON.stringify(rel) && o.value.kind === "text" && n.kind.kind === "text") {
          n.kind = { kind: "text", text: o.value.value };
          o.used = true;
        }
      }
    }
    const out = { address: { instance_chain: chain, definition_node_id: id }, node: n, children: [] };
    if (n.kind.kind === "instance") {
      const def = doc.component_defs[n.kind.component_id];
      if (!def) throw new Error("Invalid instance");
      const scope = { depth: chain.length + 1, overrides: n.kind.overrides.map((o) => ({ ...o })), address: out.address };
      out.children.push(node(def.root_id, [...chain, id], [...scopes, scope], depth + 1));
      for (const o of scope.overrides) {
        if (!o.used) orphans.push({ instance: scope.address, value: { instance_chain: o.instance_chain, definition_node_id: o.definition_node_id, value: o.value } });
      }
    } else out.children = n.child_ids.map((c) => node(c, chain, scopes, depth + 1));
    return out;
  };
  const root = node(rootId, [], [], 1);
  const owners = new Set();
  const walk = (r) => {
    if (r.node.kind.kind === "instance" && r.address.instance_chain.length === 0) owners.add(r.address.definition_node_id);
    r.children.forEach(walk);
  };
  walk(root);
  return { root, orphans, orphaned_detachments: doc.detachments.filter((d) => owners.has(d.owner_instance_id)) };
}

const baseHandle = FakeDesign.prototype.handle;
FakeDesign.prototype.handle = function (name, p) {
  if (name === "reduzuv.design_font") {
    this.calls.push({ name, params: structuredClone(p) });
    if (p.family !== "Inter" && p.family !== "Manrope") throw new Error("Unknown font family");
    const asset = { path: `.vokdesign-asset-${FONT_DIGEST}`, media_type: "font/woff2", byte_count: 1000, digest: FONT_DIGEST, width: null, height: null, source: `Bundled ${p.family}`, attribution: null, license: "OFL-1.1", embedding_allowed: true };
    return { family: p.family, asset_id: `font-${FONT_DIGEST}`, asset };
  }
  if (name === "reduzuv.design_projection") {
    this.calls.push({ name, params: structuredClone(p) });
    if ((this.projectionBusy ?? 0) > 0) {
      this.projectionBusy -= 1;
      throw new Error("Project is busy");
    }
    const d = this.current(p.document_id);
    const doc = d.versions[d.at];
    if (p.revision !== doc.revision) throw new Error("Design revision changed");
    if (p.component_id !== undefined) {
      const def = doc.component_defs[p.component_id];
      if (!def) throw new Error("Missing component");
      return { document_id: doc.document_id, revision: doc.revision, resolutions: [resolveRoot(doc, def.root_id)] };
    }
    const screens = Object.keys(doc.nodes).filter((id) => doc.nodes[id].kind.kind === "screen" && !doc.nodes[id].parent_id);
    return { document_id: doc.document_id, revision: doc.revision, resolutions: screens.map((s) => resolveRoot(doc, s)) };
  }
  if (name === "reduzuv.design_prepare_detach") {
    this.calls.push({ name, params: structuredClone(p) });
    const d = this.current(p.document_id);
    const doc = d.versions[d.at];
    const instance = doc.nodes[p.instance_id];
    if (!instance || instance.kind.kind !== "instance") throw new Error("Invalid instance");
    // The instance gives way to a plain copy of its component's tree.
    const def = doc.component_defs[instance.kind.component_id];
    const parent = instance.parent_id;
    const ops = [{ kind: "remove_node", id: p.instance_id }];
    const copy = (id, into, index, top) => {
      const n = structuredClone(doc.nodes[id]);
      const fresh = randomUUID();
      const geometry = top ? { ...n.geometry, x: instance.geometry.x, y: instance.geometry.y } : n.geometry;
      ops.push({ kind: "insert_node", id: fresh, node: { ...n, parent_id: into, child_ids: [], geometry }, parent_id: into, index });
      n.child_ids.forEach((c, i) => copy(c, fresh, i, false));
    };
    copy(def.root_id, parent, doc.nodes[parent].child_ids.indexOf(p.instance_id), true);
    return { document_id: doc.document_id, revision: doc.revision, instance_id: p.instance_id, operations: ops };
  }
  if (name === "reduzuv.design_draft_list" && this.draftPage) {
    // Pages of `draftPage` saved edits in id order, continued after a mark of the last id.
    this.calls.push({ name, params: structuredClone(p) });
    const ids = [...this.drafts.keys()].sort();
    const mark = (id) => createHash("sha256").update(id).digest("hex");
    const from = p.after ? ids.findIndex((id) => mark(id) === p.after) + 1 : 0;
    const page = ids.slice(from, from + this.draftPage);
    const next = from + this.draftPage < ids.length ? mark(page.at(-1)) : null;
    return {
      drafts: page.map((id) => ({ id, document_id: this.drafts.get(id).document.document_id, status: "ready", bytes: 10 })),
      next,
    };
  }
  return baseHandle.call(this, name, p);
};
