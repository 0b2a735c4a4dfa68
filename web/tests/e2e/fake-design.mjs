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
        // As the program does: the availability event goes out before the call is answered.
        this.host.emit({ kind: "ext", name: "reduzuv:design", payload: { project: this.host.project.id, enabled: this.enabled, unavailable: null } });
        return {
          receipt: { project_id: OWNER, action_id: p.action_id, action: { kind: "set_enabled", enabled: this.enabled }, expected_generation: p.expected_generation, generation: this.generation, terminal: true },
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
        retainAssets(this, p.draft_id, p.draft);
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
        retainAssets(this, p.draft_id, this.drafts.get(p.draft_id));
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
        this.retained?.delete(p.draft_id);
        return { removed: this.drafts.delete(p.draft_id) };
      case "reduzuv.design_draft_asset": {
        // A file a saved edit keeps: its staged image, or one a test placed in `draftFiles`.
        if (typeof p.path !== "string") throw new Error("Asset path is required");
        if (typeof p.digest !== "string") throw new Error("Asset digest is required");
        if (!/^[0-9a-fA-F]{64}$/.test(p.digest)) throw new Error("Invalid asset digest");
        const digest = p.digest.toLowerCase();
        const draft = this.drafts.get(p.draft_id);
        if (!draft) throw new Error("Saved edit not found");
        const placed = this.draftFiles?.get(`${p.draft_id}/${p.path}`);
        const staged = draft.pending_image?.digest === digest && p.path === `.vokdesign-asset-${digest}` ? Buffer.from(draft.pending_image.data, "base64") : null;
        const bytes = placed ?? this.retained?.get(p.draft_id)?.get(`${p.path}\0${digest}`) ?? staged;
        if (!bytes) throw new Error("Saved asset not found");
        return { data: Buffer.from(bytes).toString("base64") };
      }
      case "reduzuv.design_proposal": {
        const q = this.proposals.get(p.proposal_id);
        if (!q) throw new Error("Proposal not found");
        const d = this.current(q.designId);
        const original = d.versions.find((v) => v.revision === q.base) ?? null;
        return {
          proposal: {
            proposal_id: q.id,
            draft: { document_id: q.designId, base_revision: q.base, operations: [], summary: "Make the frame blue" },
            patch_digest: q.patch,
            origin: { kind: "agent", invocation_id: `inv-${q.id}`, turn_id: "turn-1" },
            cancellation_generation: 0,
            state: q.status === "accepted" ? { kind: "accepted", revision: q.base + 1 } : { kind: q.status },
          },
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
        this.host.emit({ kind: "ext", name: "reduzuv:design_changed", payload: { project: this.host.project.id, document_id: q.designId, revision: doc.revision + 1 } });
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

// The copies a saved edit keeps of the files its versions and its command name: taken from a
// saved edit it names as an asset checkpoint, else from the published images; a file neither
// holds is left out.
function retainAssets(fake, id, draft) {
  const named = [];
  for (const v of [draft.document, draft.remote?.document, ...(draft.alternates ?? []).map((a) => a?.document)]) named.push(...Object.values(v?.assets ?? {}));
  for (const c of [draft.command, draft.history_command]) for (const op of c?.operations ?? []) if (op?.kind === "set_asset") named.push(op.asset);
  const kept = new Map();
  for (const a of named) {
    if (typeof a?.path !== "string" || typeof a?.digest !== "string") continue;
    const key = `${a.path}\0${a.digest.toLowerCase()}`;
    const from = (draft.asset_checkpoints ?? []).map((c) => fake.retained?.get(c)?.get(key)).find(Boolean);
    const bytes = from ?? fake.published?.get(a.digest.toLowerCase());
    if (bytes) kept.set(key, bytes);
  }
  fake.retained ??= new Map();
  fake.retained.set(id, kept);
}

// The resolved tree of one root: instances expanded with their text and visibility overrides,
// and the overrides that found no node.
function resolveRoot(doc, rootId) {
  const orphans = [];
  const node = (id, chain, scopes, depth) => {
    if (depth > 64) throw new Error("Expanded design exceeds depth limit");
    const n = structuredClone(doc.nodes[id]);
    // Innermost instance first, so the outermost one's override wins.
    for (const s of [...scopes].reverse()) {
      const rel = chain.slice(s.depth);
      for (const o of s.overrides) {
        if (o.definition_node_id !== id || JSON.stringify(o.instance_chain) !== JSON.stringify(rel)) continue;
        if (o.value.kind === "text" && n.kind.kind === "text") {
          n.kind = { kind: "text", text: o.value.value };
          o.used = true;
        } else if (o.value.kind === "visible" && typeof o.value.value === "boolean") {
          n.visible = o.value.value;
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

// ---- Import, export, images and the designs list (the editor's jobs) ----
// Handlers of the calls the editor's jobs make, kept apart from the editing calls above. Each
// answers as the host declares it; anything they cannot answer is refused with the host's
// words.
const jobHandlers = {
  // SVG: one shape per <rect>; HTML: one text object per <p>, a warning per <script>.
  "reduzuv.design_prepare_import"(p) {
    for (const k of ["document_id", "parent_id", "command_id", "id_prefix", "format", "markup"]) if (typeof p[k] !== "string") throw new Error("Missing import identity");
    if (Buffer.byteLength(p.markup) > 1024 * 1024) throw new Error("Import exceeds its size limit");
    const d = this.current(p.document_id);
    const doc = d.versions[d.at];
    if (p.revision !== doc.revision) throw new Error("Design changed; review the import again");
    if (!doc.nodes[p.parent_id]) throw new Error("Choose an import target");
    if (p.format !== "html" && p.format !== "svg") throw new Error("Choose HTML or SVG");
    if (!ID.test(p.id_prefix) || p.id_prefix.length > 58) throw new Error(p.format === "svg" ? "Invalid SVG import identity" : "Invalid HTML import identity");
    const parts = p.format === "svg" ? [...p.markup.matchAll(/<rect\b[^>]*>/g)] : [...p.markup.matchAll(/<p>([^<]*)<\/p>/g)];
    if (parts.length === 0) throw new Error(p.format === "svg" ? "Invalid SVG" : "Nothing to import");
    const base = doc.nodes[p.parent_id].child_ids.length;
    const operations = parts.map((m, i) => ({
      kind: "insert_node",
      id: `${p.id_prefix}${i + 1}`,
      parent_id: p.parent_id,
      index: base + i,
      node: {
        name: p.format === "svg" ? "Rectangle" : "Paragraph",
        parent_id: p.parent_id,
        child_ids: [],
        geometry: { x: 0, y: 24 * i, width: { kind: "fixed", value: 120 }, height: { kind: "fixed", value: 24 } },
        layout: { kind: "free" },
        appearance: { fill: null, text_color: null, stroke: null, radius: 0, opacity: 1, shadows: [], clip: false, text_style: null },
        breakpoints: [],
        visible: true,
        locked: false,
        kind: p.format === "svg" ? { kind: "shape", shape: { kind: "rectangle" } } : { kind: "text", text: m[1] },
      },
    }));
    const warnings = p.format === "html" ? [...p.markup.matchAll(/<script\b/g)].map(() => "Scripts are not imported") : [];
    return { command: { command_id: p.command_id, document_id: p.document_id, base_revision: doc.revision, operations }, warnings, format: p.format };
  },
};

// The inspection of a design's export as the host answers it: its revision, a digest of its
// content, the theme and the warnings.
function inspection(doc, theme) {
  const warnings = doc.interaction_links.length > 0 ? ["Screen interactions are not included in HTML export"] : [];
  for (const n of Object.values(doc.nodes)) if (n.appearance?.shadows?.length) warnings.push(`${n.name} has a shadow`);
  return { document_id: doc.document_id, revision: doc.revision, document_digest: digest(doc), theme, warnings };
}

// A small archive standing for an export: its bytes name what it holds.
const archive = (text) => Buffer.concat([Buffer.from("PK\x03\x04", "binary"), Buffer.from(text)]);

// CRC-32 of the ZIP format.
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP archive of stored files, as the program packs a screen's picture: [name, bytes] each.
function zipOf(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, data] of files) {
    const n = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(n.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(n.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, n, data);
    centrals.push(central, n);
    offset += 30 + n.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(files.length, 8);
  end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

// The fixed sizes a screen has at some viewport: its own, then each breakpoint's (by
// "min_width") replacing them in turn.
function sizesOf(screen) {
  let width = screen.geometry.width;
  let height = screen.geometry.height;
  const out = [];
  const add = () => width.kind === "fixed" && height.kind === "fixed" && out.push([width.value, height.value]);
  add();
  for (const b of [...screen.breakpoints].sort((x, y) => x.min_width - y.min_width)) {
    width = b.width ?? width;
    height = b.height ?? height;
    add();
  }
  return out;
}

Object.assign(jobHandlers, {
  "reduzuv.design_inspect_html_export"(p) {
    if (typeof p.document_id !== "string") throw new Error("Design identity is required");
    const theme = p.theme ?? "light";
    if (theme !== "light" && theme !== "dark") throw new Error(`unknown variant \`${theme}\`, expected \`light\` or \`dark\``);
    const d = this.current(p.document_id);
    return { inspection: inspection(d.versions[d.at], theme) };
  },
  "reduzuv.design_render_export"(p) {
    const i = p.inspection;
    const d = this.current(i?.document_id);
    const doc = d.versions[d.at];
    if (JSON.stringify(inspection(doc, i.theme)) !== JSON.stringify(i)) throw new Error("The design changed since the export was inspected");
    const screen = doc.nodes[p.screen_id];
    if (screen?.kind.kind !== "screen") throw new Error("Export screen was not found");
    if (!sizesOf(screen).some(([w, h]) => p.width === w && p.height === h) || p.scale !== 1) throw new Error("Export size does not match the screen");
    if (p.format !== "png" && p.format !== "svg") throw new Error("Choose PNG or SVG");
    if (p.format === "png" && (p.width > 4096 || p.height > 4096)) throw new Error("PNG export exceeds 4096 pixels");
    // As the program's: the screen's picture named by the screen's id, beside the export's manifest.
    const manifest = JSON.stringify({ document_id: doc.document_id, revision: doc.revision, format: p.format, screen_id: p.screen_id }, null, 2);
    const bytes = zipOf([
      [`${p.screen_id}.${p.format}`, Buffer.from(`${p.screen_id}.${p.format} ${p.width}x${p.height}`)],
      ["manifest.json", Buffer.from(manifest)],
    ]);
    const sha = createHash("sha256").update(bytes).digest("hex");
    return {
      receipt: { document_id: doc.document_id, revision: doc.revision, format: p.format, outputs: [{ path: `${p.screen_id}-${p.format}.zip`, artifact_id: null, digest: sha }], warnings: i.warnings, status: "complete" },
      document_id: doc.document_id,
      revision: doc.revision,
      screen_id: p.screen_id,
      format: p.format,
      media_type: "application/zip",
      filename: `${p.screen_id}-${p.format}.zip`,
      digest: sha,
      byte_count: bytes.length,
      data: bytes.toString("base64"),
    };
  },
});

// The invocation record of a call of the export action, as the engine keeps and answers it:
// every member its record writes but the ones it leaves out when none.
function invocationOf(call, status, { output = null, produced = [], error = null } = {}) {
  const now = new Date().toISOString();
  return { id: `inv-${call.input?.export_id ?? ""}`, action: call.action, risk: "read", input: structuredClone(call.input ?? null), command: null, status, output, produced, consumed: [], error, created_at: now, finished_at: status === "pending_approval" ? null : now };
}

// The project's resource operations of the design tool: "run_action" of "design.export_html",
// which publishes the archive as an artifact of the team's and answers the finished call; an
// export id run again answers the export it made.
FakeDesign.prototype.resource = function (kind, input) {
  // The focus the editor reports, kept as the host keeps the chat's focus (at most 16 KiB).
  if (kind === "focus") {
    if (input?.focus !== null && JSON.stringify(input?.focus ?? null).length > 16384) throw new Error("focus exceeds 16 KiB");
    (this.focuses ??= []).push(structuredClone(input.focus));
    return {};
  }
  if (kind !== "run_action" || input?.action !== "design.export_html") return undefined;
  this.calls.push({ name: "run_action", params: structuredClone(input) });
  if (this.failing.delete("run_action")) throw new Error("run_action failed");
  this.exports ??= new Map();
  const { export_id, inspection: i } = input.input ?? {};
  if (input.approved !== true) return invocationOf(input, "pending_approval");
  if (!this.enabled) return invocationOf(input, "failed", { error: "Design Studio is disabled" });
  let made = this.exports.get(export_id);
  if (!made) {
    const d = this.current(i?.document_id);
    const doc = d.versions[d.at];
    if (JSON.stringify(inspection(doc, i.theme)) !== JSON.stringify(i)) return invocationOf(input, "failed", { error: "The design changed since the export was inspected" });
    const bytes = archive(`${doc.document_id} html`);
    const id = createHash("sha256").update(bytes).update("blake3").digest("hex");
    this.host.team.artifacts.set(id, { bytes, name: `${doc.document_id}.zip`, kind: "binary" });
    made = { document_id: doc.document_id, revision: doc.revision, format: "html", artifact_id: id, digest: id, digest_algorithm: "blake3", warnings: i.warnings, status: "complete" };
    this.exports.set(export_id, made);
  }
  return invocationOf(input, "ok", { output: structuredClone(made), produced: [made.artifact_id] });
};

// The staged image of a saved edit, inspected as the host's image inspector does for PNG (its
// header's size); other kinds are refused with the inspector's words.
function inspectStaged(draft) {
  const image = draft?.pending_image;
  if (!image) throw new Error("Saved image is missing");
  const bytes = Buffer.from(image.data, "base64");
  const digestOf = createHash("sha256").update(bytes).digest("hex");
  const png = bytes.length > 24 && bytes.subarray(1, 4).toString("latin1") === "PNG" && bytes.subarray(12, 16).toString("latin1") === "IHDR";
  return { bytes, digest: digestOf, media_type: png ? "image/png" : null, width: png ? bytes.readUInt32BE(16) : 0, height: png ? bytes.readUInt32BE(20) : 0 };
}

Object.assign(jobHandlers, {
  "reduzuv.design_inspect_staged_image"(p) {
    if (typeof p.draft_id !== "string") throw new Error("Saved image identity is required");
    const draft = this.drafts.get(p.draft_id);
    if (!draft) throw new Error("Saved edit not found");
    const seen = inspectStaged(draft);
    const base = { draft_id: p.draft_id, document_id: draft.document.document_id, revision: draft.document.revision };
    if (!seen.media_type) return { ...base, supported: false, digest: draft.pending_image.digest, reason: "Only PNG, JPEG and WebP images can be inserted" };
    return { ...base, supported: true, digest: seen.digest, media_type: seen.media_type, width: seen.width, height: seen.height };
  },
  "reduzuv.design_publish_staged_image"(p) {
    const draft = this.drafts.get(p.draft_id);
    if (!draft) throw new Error("Saved edit not found");
    const seen = inspectStaged(draft);
    if (!seen.media_type) throw new Error("Only PNG, JPEG and WebP images can be inserted");
    this.published ??= new Map();
    this.published.set(seen.digest, seen.bytes);
    return {
      draft_id: p.draft_id,
      document_id: draft.document.document_id,
      revision: draft.document.revision,
      digest: seen.digest,
      path: `.vokdesign-asset-${seen.digest}`,
      media_type: seen.media_type,
      width: seen.width,
      height: seen.height,
    };
  },
  "reduzuv.design_image_read"(p) {
    const d = this.current(p.document_id);
    const doc = d.versions[d.at];
    if (p.revision !== doc.revision) throw new Error("Design changed; reload the image");
    const asset = doc.assets[p.asset_id];
    if (!asset) throw new Error("Image is missing");
    const bytes = this.published?.get(asset.digest);
    if (!bytes) throw new Error("Image is missing");
    return { document_id: p.document_id, revision: doc.revision, asset_id: p.asset_id, digest: asset.digest, media_type: asset.media_type, width: asset.width, height: asset.height, data: bytes.toString("base64") };
  },
});

// Commands may set an asset once its bytes were published.
const editingApply = FakeDesign.prototype.apply;
FakeDesign.prototype.apply = function (doc, operations) {
  const assets = operations.filter((op) => op.kind === "set_asset" && String(op.asset?.media_type ?? "").startsWith("image/"));
  for (const op of assets) if (!this.published?.has(op.asset?.digest)) throw new Error("Image asset is not published");
  const next = editingApply.call(this, doc, operations.filter((op) => !assets.includes(op)));
  for (const op of assets) next.assets[op.id] = structuredClone(op.asset);
  return next;
};

// The designs a page at a time in ascending id order, after the cursor when given.
jobHandlers["reduzuv.design_list"] = function (p) {
  if (p.limit !== undefined && (!Number.isInteger(p.limit) || p.limit < 1 || p.limit > 100)) throw new Error("Invalid page size");
  if (p.after !== undefined && typeof p.after !== "string") throw new Error("Invalid page cursor");
  const ids = [...this.designs.keys()].sort().filter((id) => p.after === undefined || id > p.after);
  return {
    designs: ids.slice(0, p.limit ?? 100).map((id) => {
      const d = this.designs.get(id);
      return { document_id: id, name: d.versions[d.at].name, revision: d.versions[d.at].revision };
    }),
  };
};

const editingHandle = FakeDesign.prototype.handle;
FakeDesign.prototype.handle = function (name, p) {
  const own = jobHandlers[name];
  if (!own) return editingHandle.call(this, name, p);
  this.calls.push({ name, params: structuredClone(p) });
  if (this.failing.delete(name)) throw new Error(`${name} failed`);
  return own.call(this, p ?? {});
};
