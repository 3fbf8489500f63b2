// The panel card's drop shadow as a picture drawn once, shown as a nine-slice border image behind the card.
//
// A blurred box-shadow is blurred again on every paint that touches the card, and a view switch repaints
// the whole card: a web view painting on the CPU spends about 2 ms of the switch's frame on a shadow that
// never changes. A bitmap's slices are only copied. The picture is the card's own shadow (the
// shadow-xl pair: 0 20px 25px -5px and 0 8px 10px -6px, black at 10%), whose blur is a Gaussian of
// standard deviation half the blur radius in CSS and in a canvas alike, so the two look the same.
import { reportAs } from "../lib/report";

export interface ShadowLayer {
  y: number;
  blur: number;
  spread: number;
  color: string;
}

export const CARD_RADIUS = 18;
export const CARD_SHADOW: readonly ShadowLayer[] = [
  { y: 20, blur: 25, spread: -5, color: "rgba(0, 0, 0, 0.1)" },
  { y: 8, blur: 10, spread: -6, color: "rgba(0, 0, 0, 0.1)" },
];

export interface ShadowSlices {
  // how far the picture reaches outside the card on each side, CSS pixels
  outset: number;
  // the width of each border slice, CSS pixels: the outset and a corner part of the card, past which the
  // shadow no longer changes along an edge
  slice: number;
  // the side of the square picture, CSS pixels
  size: number;
}

// A Gaussian is negligible past three deviations (1.5 blur radii); the corner part also takes the rounding
// and the largest vertical offset, so that the edge slices, stretched along the card, are uniform.
export function shadowSlices(layers: readonly ShadowLayer[] = CARD_SHADOW, radius = CARD_RADIUS): ShadowSlices {
  let outset = 0;
  let corner = radius;
  for (const l of layers) {
    const reach = Math.ceil(1.5 * l.blur) + Math.max(0, l.spread);
    outset = Math.max(outset, reach + Math.abs(l.y));
    corner = Math.max(corner, radius + reach + Math.abs(l.y));
  }
  const slice = outset + corner;
  return { outset, slice, size: 2 * slice + 2 };
}

const FAR = 10_000;

// Draws the shadow of a rounded box that fills the picture less the outset on every side. The shape is
// drawn far outside the canvas and only its shadow, moved back, lands on it.
export function drawCardShadow(ctx: CanvasRenderingContext2D, scale: number, layers: readonly ShadowLayer[] = CARD_SHADOW, radius = CARD_RADIUS): void {
  const { outset, size } = shadowSlices(layers, radius);
  ctx.setTransform(scale, 0, 0, scale, 0, 0);
  for (const l of layers) {
    const inset = outset - l.spread;
    const side = size - 2 * inset;
    ctx.save();
    ctx.shadowColor = l.color;
    // shadow settings are in the canvas's own pixels, not scaled by the transform
    ctx.shadowBlur = l.blur * scale;
    ctx.shadowOffsetX = FAR * scale;
    ctx.shadowOffsetY = l.y * scale;
    ctx.fillStyle = "#000";
    ctx.beginPath();
    ctx.roundRect(inset - FAR, inset, side, side, Math.max(0, radius + l.spread));
    ctx.fill();
    ctx.restore();
  }
}

export interface ShadowImage {
  url: string;
  slices: ShadowSlices;
  scale: number;
}

let cached: ShadowImage | null = null;

// The picture for the screen's pixel ratio, or null where the page cannot draw one (the card then keeps
// its box-shadow).
export function cardShadowImage(scale = typeof window === "undefined" ? 1 : window.devicePixelRatio || 1): ShadowImage | null {
  if (cached && cached.scale === scale) return cached;
  if (typeof document === "undefined") return null;
  const slices = shadowSlices();
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = Math.ceil(slices.size * scale);
  const ctx = canvas.getContext("2d");
  if (!ctx || typeof ctx.roundRect !== "function") return null;
  drawCardShadow(ctx, scale);
  let url: string;
  try {
    url = canvas.toDataURL("image/png");
  } catch (err) {
    return reportAs("card shadow", null)(err);
  }
  if (!url.startsWith("data:image/png")) return null;
  cached = { url, slices, scale };
  return cached;
}
