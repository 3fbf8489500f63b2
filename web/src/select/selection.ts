export interface Selection {
  x: number;
  y: number;
  w: number;
  h: number;
  vw: number;
  vh: number;
}

export const MIN_SELECTION = 4;

export function selectionFromDrag(a: { x: number; y: number }, b: { x: number; y: number }, vw: number, vh: number): Selection | null {
  const w = Math.abs(b.x - a.x);
  const h = Math.abs(b.y - a.y);
  if (w < MIN_SELECTION || h < MIN_SELECTION) return null;
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w, h, vw, vh };
}

export function sizeLabel(w: number, h: number, dpr: number): string {
  return `${Math.round(w * dpr)} × ${Math.round(h * dpr)}`;
}
