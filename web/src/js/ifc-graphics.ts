// The pool of graphics contexts the model views draw with: at most four slots, each idle,
// reserved, active, cleaning or destroyed. A view reserves a slot before its file is parsed,
// takes the slot's renderer when it draws, and hands it back when it closes; a renderer handed
// back is scrubbed (nothing of the file's scene, data or callbacks stays) and kept for the next
// view, at most two idle ones, or destroyed when anything about it is in doubt.
import * as THREE from "../vendor/three/three.module.js";

type State = "idle" | "reserved" | "active" | "cleaning" | "destroyed";
type Slot = { state: State; renderer: any; lease: number };

export type GraphicsLease = {
  acquire(): any;
  release(renderer: any, healthy: boolean): void;
};

const MOST = 4;
const IDLE_KEPT = 2;

export function createGraphicsPool(make: () => any = () => new THREE.WebGLRenderer({ antialias: true, alpha: true, preserveDrawingBuffer: true })) {
  const slots: Slot[] = [];
  let leases = 0;

  const destroy = (slot: Slot) => {
    slot.state = "destroyed";
    const r = slot.renderer;
    slot.renderer = null;
    slots.splice(slots.indexOf(slot), 1);
    if (!r) return;
    // Every step runs even when one before it fails.
    for (const step of [() => r.dispose(), () => r.forceContextLoss?.(), () => r.domElement?.remove()]) {
      try {
        step();
      } catch {
        // the slot is gone either way
      }
    }
  };

  const lost = (r: any) => Boolean(r?.getContext?.()?.isContextLost?.());

  // Scrubs a renderer handed back healthy: true when nothing of the view remains on it.
  const scrub = (r: any): boolean => {
    try {
      r.setAnimationLoop(null);
      r.setRenderTarget(null);
      r.setClearColor(0x000000, 0);
      r.clear();
      r.render(new THREE.Scene(), new THREE.PerspectiveCamera());
      r.renderLists.dispose();
      r.state.reset();
      r.setPixelRatio(1);
      r.setSize(1, 1, false);
      r.clear();
      r.domElement.remove();
      return r.info.memory.geometries === 0 && r.info.memory.textures === 0;
    } catch {
      return false;
    }
  };

  const trim = () => {
    for (const slot of slots.filter((s) => s.state === "idle" && lost(s.renderer))) destroy(slot);
    const idle = slots.filter((s) => s.state === "idle");
    for (const slot of idle.slice(IDLE_KEPT)) destroy(slot);
  };

  const reserve = (): GraphicsLease => {
    trim();
    let slot = slots.find((s) => s.state === "idle");
    if (!slot) {
      if (slots.length >= MOST) throw new Error("Close another model before opening this one");
      slot = { state: "idle", renderer: null, lease: 0 };
      slots.push(slot);
    }
    const lease = ++leases;
    slot.state = "reserved";
    slot.lease = lease;
    const current = () => slot.lease === lease && slot.state !== "destroyed";
    let released = false;
    return {
      acquire() {
        if (!current() || slot.state !== "reserved") throw new Error("This model opening is no longer active");
        try {
          slot.renderer ??= make();
          if (!slot.renderer?.getContext?.() || lost(slot.renderer)) throw new Error("The model display was interrupted");
          slot.state = "active";
          return slot.renderer;
        } catch (e) {
          destroy(slot);
          throw e;
        }
      },
      release(renderer, healthy) {
        if (released || !current()) return;
        released = true;
        if (slot.state === "reserved" && healthy && (renderer === null || renderer === slot.renderer) && !lost(slot.renderer)) {
          slot.state = "idle";
        } else if (renderer !== slot.renderer || !healthy || lost(slot.renderer)) {
          destroy(slot);
        } else {
          slot.state = "cleaning";
          if (scrub(slot.renderer)) slot.state = "idle";
          else destroy(slot);
        }
        trim();
      },
    };
  };

  return { reserve, stats: () => ({ slots: slots.length, idle: slots.filter((s) => s.state === "idle").length }) };
}

// The page's one pool.
const pool = createGraphicsPool();
export const reserveGraphics = (): GraphicsLease => pool.reserve();
export const graphicsStats = () => pool.stats();
