// The 3D model view: draws the meshes an isolated worker produced (model-worker.ts,
// ifc-worker.ts) with three.js, with the modes Orbit, Pan and Measure, Fit, Reset,
// Perspective/Orthographic, Wireframe and the units, and reports a picked triangle (or an IFC
// element), or the distance between two measured points, as the focus.
// Its renderer comes from the graphics pool (ifc-graphics.ts), whose lease the view's opener
// reserved, and goes back to it when the view closes.
import * as THREE from "../vendor/three/three.module.js";
import type { GraphicsLease } from "./ifc-graphics.js";
import { OrbitControls } from "../vendor/three/controls/OrbitControls.js";
import { errorText } from "./checked.js";

export type ViewMesh = {
  name: string;
  positions: Float32Array;
  normals: Float32Array;
  indices: Uint32Array | null;
  matrix: number[];
  color: number;
  opacity?: number;
  ifc?: number;
};

export type ViewOptions = {
  units: string; // "m", "mm" or "units not declared"
  cadPart: boolean; // an STL in millimetres: Z is up
  onSelect?: (value: unknown) => void;
  // Reset also puts back what the view's companions filter (an IFC model's filters).
  onReset?: () => void;
  lease: GraphicsLease;
};

export type MeshView = {
  // The view's toolbar ("File controls"), where an IFC model's controls go too.
  toolbar: HTMLElement;
  dispose(): void;
  // Shows only the meshes of the IFC elements `visible` accepts, and redraws.
  filter(visible: (ifc: number | undefined) => boolean): void;
  // Makes the meshes of the IFC element `ifc` glow as a pick of it does (none: null).
  highlight(ifc: number | null): void;
};

export function showMeshes(host: HTMLElement, meshes: ViewMesh[], options: ViewOptions): MeshView {
  let disposed = false;
  let renderer: any;
  try {
    renderer = options.lease.acquire();
  } catch (e) {
    const message = errorText(e);
    if (message === "This model opening is no longer active" || message === "The model display was interrupted") throw e;
    throw new Error("This model cannot be shown on this computer");
  }
  renderer.setPixelRatio(Math.min(2, globalThis.devicePixelRatio || 1));
  const canvas: HTMLCanvasElement = renderer.domElement;
  canvas.className = "model-canvas";
  canvas.tabIndex = 0;
  canvas.setAttribute("aria-label", "3D model. Arrow keys orbit or pan. Plus and minus zoom. Enter selects the center. Escape leaves Measure.");
  const scene = new THREE.Scene();
  const objects: any[] = [];
  const box = new THREE.Box3();
  for (const m of meshes) {
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute("position", new THREE.BufferAttribute(m.positions, 3));
    geometry.setAttribute("normal", new THREE.BufferAttribute(m.normals, 3));
    if (m.indices) geometry.setIndex(new THREE.BufferAttribute(m.indices, 1));
    const opacity = m.opacity ?? 1;
    const material = new THREE.MeshStandardMaterial({ color: m.color, opacity, transparent: opacity < 1, roughness: 0.8, metalness: 0, side: THREE.DoubleSide });
    const mesh = new THREE.Mesh(geometry, material);
    mesh.matrixAutoUpdate = false;
    mesh.matrix.fromArray(m.matrix);
    mesh.userData = { name: m.name, ifc: m.ifc, color: m.color };
    scene.add(mesh);
    objects.push(mesh);
  }
  scene.updateMatrixWorld(true);
  for (const o of objects) box.expandByObject(o);
  if (box.isEmpty() || ![box.min.x, box.max.x, box.min.y, box.max.y, box.min.z, box.max.z].every(Number.isFinite)) {
    for (const o of objects) {
      o.geometry.dispose();
      o.material.dispose();
    }
    options.lease.release(renderer, true);
    throw new Error("This model has no visible geometry");
  }
  scene.add(new THREE.HemisphereLight(0xffffff, 0x6b7280, 2));
  const sun = new THREE.DirectionalLight(0xffffff, 3);
  sun.position.set(3, 4, 5);
  scene.add(sun);
  const center = box.getCenter(new THREE.Vector3());
  const radius = Math.max(0.001, box.getSize(new THREE.Vector3()).length() / 2);
  const up = options.cadPart ? new THREE.Vector3(0, 0, 1) : new THREE.Vector3(0, 1, 0);
  const perspective = new THREE.PerspectiveCamera(45, 1, radius / 1000, radius * 1000);
  const ortho = new THREE.OrthographicCamera(-1, 1, 1.5 * radius, -1.5 * radius, radius / 1000, radius * 1000);
  for (const c of [perspective, ortho]) c.up.copy(up);
  let camera = perspective;
  const controls = new OrbitControls(camera, canvas);

  const size = () => {
    const width = Math.max(1, host.clientWidth);
    const height = Math.max(1, host.clientHeight || Math.round(width * 0.7));
    renderer.setSize(width, height, false);
    perspective.aspect = width / height;
    perspective.updateProjectionMatrix();
    ortho.left = -1.5 * radius * (width / height);
    ortho.right = 1.5 * radius * (width / height);
    ortho.updateProjectionMatrix();
    return width / height;
  };
  const fit = () => {
    const aspect = size();
    const direction = options.cadPart ? new THREE.Vector3(1, -1, 0.8) : new THREE.Vector3(1, 0.8, 1);
    direction.normalize().multiplyScalar((radius * 3.3) / Math.min(1, aspect));
    camera.position.copy(center).add(direction);
    controls.target.copy(center);
    controls.update();
  };
  const draw = () => {
    if (!disposed) renderer.render(scene, camera);
  };
  controls.addEventListener("change", draw);

  const toolbar = document.createElement("div");
  toolbar.className = "model-tools file-tools";
  toolbar.setAttribute("role", "toolbar");
  toolbar.setAttribute("aria-label", "File controls");
  const button = (label: string, act: () => void) => {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = label;
    b.onclick = () => {
      act();
      draw();
    };
    toolbar.append(b);
    return b;
  };
  // The modes, one pressed at a time: Orbit and Pan say what the arrow keys and a drag do;
  // Measure drops a marker at each pick and measures between the last two.
  type Mode = "Orbit" | "Pan" | "Measure";
  let mode: Mode = "Orbit";
  const modes = new Map<Mode, HTMLButtonElement>();
  const setMode = (next: Mode) => {
    mode = next;
    for (const [name, b] of modes) b.setAttribute("aria-pressed", String(name === mode));
    controls.enableRotate = mode === "Orbit";
    controls.mouseButtons.LEFT = mode === "Pan" ? THREE.MOUSE.PAN : THREE.MOUSE.ROTATE;
    cross.hidden = mode !== "Measure";
    clearMarkers();
  };
  for (const name of ["Orbit", "Pan", "Measure"] as Mode[]) modes.set(name, button(name, () => setMode(name)));
  button("Fit", fit);
  button("Reset", () => {
    setMode("Orbit");
    options.onReset?.();
    clearSelection();
    fit();
  });
  // The other camera takes this one's place, looking at the same point.
  const projection = button("Orthographic", () => {
    const next = camera === perspective ? ortho : perspective;
    next.position.copy(camera.position);
    next.quaternion.copy(camera.quaternion);
    camera = next;
    controls.object = camera;
    projection.textContent = camera === perspective ? "Orthographic" : "Perspective";
    size();
    controls.update();
  });
  let wire = false;
  button("Wireframe", () => {
    wire = !wire;
    // Wires are drawn in one muted grey; each mesh's own colour comes back with its faces.
    for (const o of objects) {
      o.material.wireframe = wire;
      o.material.color.setHex(wire ? 0x6b7280 : o.userData.color);
    }
  });
  const units = document.createElement("span");
  units.className = "model-units";
  units.textContent = options.units;
  toolbar.append(units);
  const selection = document.createElement("div");
  selection.className = "model-selection";
  selection.setAttribute("aria-live", "polite");

  // The measuring cross of Measure, moved by the arrow keys (in fractions of the view).
  const cross = document.createElement("div");
  cross.className = "model-cross";
  cross.hidden = true;
  const at = { x: 0.5, y: 0.5 };
  const placeCross = () => {
    cross.style.left = `${at.x * 100}%`;
    cross.style.top = `${at.y * 100}%`;
  };
  placeCross();
  const markers: any[] = [];
  const clearMarkers = () => {
    for (const m of markers) {
      scene.remove(m);
      m.geometry.dispose();
      m.material.dispose();
    }
    markers.length = 0;
  };
  const clearSelection = () => {
    glow(() => false);
    clearMarkers();
    selection.textContent = "";
  };
  // The meshes `lit` names glow in the highlight colour; the others do not.
  const glow = (lit: (mesh: any) => boolean) => {
    for (const o of objects) {
      const on = lit(o);
      o.material.emissive?.setHex(on ? 0x335eb7 : 0);
      if (on) o.material.emissiveIntensity = 0.2;
    }
  };
  const marker = (point: any) => {
    const m = new THREE.Mesh(new THREE.SphereGeometry(radius * 0.015, 12, 8), new THREE.MeshBasicMaterial({ color: 0x335eb7 }));
    m.position.copy(point);
    scene.add(m);
    markers.push(m);
  };

  // A pick at a point of the view (fractions from its top left corner).
  const pick = (fx: number, fy: number) => {
    const ray = new THREE.Raycaster();
    ray.setFromCamera(new THREE.Vector2(fx * 2 - 1, -(fy * 2 - 1)), camera);
    const hit = ray.intersectObjects(objects.filter((o) => o.visible), false)[0];
    if (!hit) return;
    const part = objects.indexOf(hit.object) + 1;
    const world = new THREE.Box3().setFromObject(hit.object);
    const value: Record<string, unknown> = {
      id: `part-${part}/triangle-${hit.faceIndex}`,
      label: String(hit.object.userData.name).slice(0, 120),
      units: options.units,
      triangle: hit.faceIndex,
      bounds: [world.min.x, world.min.y, world.min.z, world.max.x, world.max.y, world.max.z],
      measured_from: "mesh",
    };
    if (mode === "Measure") {
      if (markers.length >= 2) clearMarkers();
      marker(hit.point);
      if (markers.length === 1) {
        value.label = "Choose the second point";
      } else {
        const [a, b] = markers.map((m) => m.position);
        const line = new THREE.Line(new THREE.BufferGeometry().setFromPoints([a, b]), new THREE.LineBasicMaterial({ color: 0x335eb7 }));
        scene.add(line);
        markers.push(line);
        const distance = a.distanceTo(b);
        value.points = [a.x, a.y, a.z, b.x, b.y, b.z];
        value.distance = distance;
        value.label = `${distance.toPrecision(6)} ${options.units} (mesh)`;
      }
      selection.textContent = String(value.label);
      options.onSelect?.(value);
      return draw();
    }
    // An IFC element glows whole, every mesh of it; another model the mesh hit.
    const ifc = hit.object.userData.ifc;
    glow((o) => (ifc !== undefined ? o.userData.ifc === ifc : o === hit.object));
    selection.textContent = String(value.label);
    options.onSelect?.(hit.object.userData.ifc !== undefined ? { ...value, ifc: hit.object.userData.ifc } : value);
    draw();
  };

  // A pick by the pointer: a press and release less than 4 pixels apart.
  let pressed: { x: number; y: number } | null = null;
  canvas.addEventListener("pointerdown", (e) => (pressed = { x: e.clientX, y: e.clientY }));
  canvas.addEventListener("pointerup", (e) => {
    if (!pressed || Math.hypot(e.clientX - pressed.x, e.clientY - pressed.y) >= 4) return;
    const rect = canvas.getBoundingClientRect();
    pick((e.clientX - rect.left) / rect.width, (e.clientY - rect.top) / rect.height);
  });
  const arrows: Record<string, [number, number]> = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
  canvas.addEventListener("keydown", (e) => {
    const arrow = arrows[e.key];
    if (e.key === "+" || e.key === "=") camera.position.lerp(controls.target, 0.1);
    else if (e.key === "-") camera.position.sub(controls.target).multiplyScalar(1.1).add(controls.target);
    else if (e.key === "Enter") pick(at.x, at.y);
    else if (e.key === "Escape") {
      setMode("Orbit");
      clearSelection();
    } else if (arrow && mode === "Measure") {
      at.x = Math.min(0.98, Math.max(0.02, at.x + arrow[0] * 0.02));
      at.y = Math.min(0.98, Math.max(0.02, at.y + arrow[1] * 0.02));
      placeCross();
    } else if (arrow && mode === "Pan") {
      const right = new THREE.Vector3().setFromMatrixColumn(camera.matrix, 0);
      const screenUp = new THREE.Vector3().setFromMatrixColumn(camera.matrix, 1);
      const move = right.multiplyScalar(arrow[0] * radius * 0.05).add(screenUp.multiplyScalar(-arrow[1] * radius * 0.05));
      camera.position.add(move);
      controls.target.add(move);
    } else if (arrow) {
      // Orbit about the model's up axis, the polar angle kept off the poles.
      const offset = camera.position.clone().sub(controls.target);
      if (arrow[0]) offset.applyAxisAngle(up, -arrow[0] * 0.1);
      else {
        const polar = offset.angleTo(up);
        const next = Math.min(Math.PI - 0.01, Math.max(0.01, polar + arrow[1] * 0.1));
        const axis = new THREE.Vector3().crossVectors(up, offset).normalize();
        if (axis.lengthSq() > 0) offset.applyAxisAngle(axis, next - polar);
      }
      camera.position.copy(controls.target).add(offset);
    } else return;
    e.preventDefault();
    controls.update();
    draw();
  });
  const lost = (e: Event) => {
    e.preventDefault();
    selection.textContent = "The model display was interrupted";
    // The slot cannot draw again: it is destroyed now, not when the view closes.
    options.lease.release(renderer, false);
  };
  canvas.addEventListener("webglcontextlost", lost);

  const stage = document.createElement("div");
  stage.className = "model-stage";
  stage.append(canvas, cross);
  host.append(toolbar, stage, selection);
  setMode("Orbit");
  fit();
  draw();
  const observer = new ResizeObserver(() => {
    size();
    draw();
  });
  observer.observe(host);

  return {
    toolbar,
    filter(visible) {
      for (const o of objects) o.visible = visible(o.userData.ifc);
      clearSelection();
      draw();
    },
    highlight(ifc) {
      glow((o) => ifc !== null && o.userData.ifc === ifc);
      draw();
    },
    dispose() {
      if (disposed) return;
      disposed = true;
      let healthy = true;
      const steps = [
        () => observer.disconnect(),
        () => canvas.removeEventListener("webglcontextlost", lost),
        () => controls.dispose(),
        () => clearMarkers(),
        () => {
          // The standard material's shared lookup texture stays uploaded on the renderer after
          // the materials go; it is let go here, and anything else found there is a fault.
          const lut = objects.length ? renderer.properties.get(objects[0].material)?.uniforms?.dfgLUT?.value : null;
          if (lut && lut.name !== "DFG_LUT") healthy = false;
          else lut?.dispose();
        },
        () => {
          for (const o of objects) {
            o.geometry.dispose();
            o.material.dispose();
          }
        },
        // The meshes' buffers, which the worker handed over, are let go now rather than when the
        // view is collected: each is detached, so nothing that still names a mesh holds it.
        () => {
          const buffers = new Set<ArrayBuffer>();
          for (const m of meshes) for (const a of [m.positions, m.normals, m.indices]) if (a && a.buffer instanceof ArrayBuffer) buffers.add(a.buffer);
          scene.clear();
          objects.length = 0;
          for (const b of buffers) (b as ArrayBuffer & { transfer?: (length: number) => ArrayBuffer }).transfer?.(0);
        },
      ];
      for (const step of steps) {
        try {
          step();
        } catch {
          healthy = false;
        }
      }
      options.lease.release(renderer, healthy);
      toolbar.remove();
      stage.remove();
      selection.remove();
    },
  };
}
