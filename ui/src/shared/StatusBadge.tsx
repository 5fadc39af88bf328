import { useState, type ComponentType } from "react";
import {
  BellOff,
  Check,
  CircleCheck,
  CircleExclamationPoint,
  CirclePause,
  Clock,
  Download,
  Files,
  Folder,
  Pencil,
  Send,
  Trash,
  TriangleExclamationPoint,
  Upload,
} from "lucide-react";
import { toneText } from "../kit/tones";
import { PULSING_KEYS, statusLooks, type FileStatus, type StatusLook } from "./fileStatus";

type IconComponent = ComponentType<{ size?: number; strokeWidth?: number; "aria-hidden"?: boolean }>;

const ICONS: Record<StatusLook["icon"], IconComponent> = {
  warning: TriangleExclamationPoint,
  versions: Files,
  alert: CircleExclamationPoint,
  bellOff: BellOff,
  folder: Folder,
  download: Download,
  upload: Upload,
  clock: Clock,
  pause: CirclePause,
  plane: Send,
  checkCircle: CircleCheck,
  check: Check,
  pencil: Pencil,
  trash: Trash,
};

/** The pulse period of badges of work under way; all pulse in step. */
export const PULSE_MS = 1_600;

function Badge({ status }: { status: FileStatus }) {
  // Taken once, when the badge first appears: every pulsing badge on screen
  // then shares the same phase of the clock.
  const [phase] = useState(() => Date.now() % PULSE_MS);
  const look = statusLooks[status.key];
  const Icon = ICONS[look.icon];
  const pulsing = PULSING_KEYS.has(status.key);
  return (
    <span
      role="img"
      aria-label={look.text}
      title={look.text}
      data-status={status.key}
      className={
        "absolute -right-1.5 -bottom-1 flex h-3.5 w-3.5 items-center justify-center rounded-full bg-surface " +
        `${toneText(status.tone)} ${pulsing ? "animate-status-pulse" : ""}`
      }
      style={pulsing ? { animationDelay: `-${phase}ms` } : undefined}
    >
      <Icon size={12} strokeWidth={2.5} aria-hidden />
    </span>
  );
}

/** The small round status mark over a row's icon; none for no status or "synced". */
export function StatusBadge({ status }: { status?: FileStatus | null }) {
  if (!status || status.key === "synced") return null;
  // A new key makes a new badge, with a new phase.
  return <Badge key={status.key} status={status} />;
}
