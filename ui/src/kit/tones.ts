// The six tones of statuses, banners and marks. Class names are written out
// in full so that the style-sheet build finds them.
export type Tone = "brand" | "progress" | "info" | "warning" | "danger" | "neutral";

export const TONES: readonly Tone[] = ["brand", "progress", "info", "warning", "danger", "neutral"];

const TEXT: Record<Tone, string> = {
  brand: "text-tone-brand",
  progress: "text-tone-progress",
  info: "text-tone-info",
  warning: "text-tone-warning",
  danger: "text-tone-danger",
  neutral: "text-tone-neutral",
};

const BACKGROUND: Record<Tone, string> = {
  brand: "bg-tone-brand-bg",
  progress: "bg-tone-progress-bg",
  info: "bg-tone-info-bg",
  warning: "bg-tone-warning-bg",
  danger: "bg-tone-danger-bg",
  neutral: "bg-tone-neutral-bg",
};

/** The tone's foreground (text and icons) utility class. */
export function toneText(tone: Tone): string {
  return TEXT[tone];
}

/** The tone's background utility class. */
export function toneBackground(tone: Tone): string {
  return BACKGROUND[tone];
}
