// The path bar of the folder views: the synchronised folder's name, then one
// way back up per segment of the path.
import { ChevronRight } from "lucide-react";
import type { ReactNode } from "react";
import { dragRegion } from "../kit";

export interface BreadcrumbProps {
  /** "/"-rooted folder path; "/" is the root. */
  path: string;
  /** The name shown for the root. */
  rootLabel: string;
  onNavigate: (path: string) => void;
  /** Placed after the last segment (for example an item count). */
  children?: ReactNode;
}

const LINK =
  "rounded px-1 text-muted transition-colors duration-150 hover:bg-hover hover:text-ink " +
  "truncate text-left";
const CURRENT = "truncate font-semibold text-ink";

export function Breadcrumb({ path, rootLabel, onNavigate, children }: BreadcrumbProps) {
  const segments = path.split("/").filter((segment) => segment !== "");
  const last = segments.length - 1;
  return (
    <nav
      {...dragRegion}
      aria-label={segments.length > 0 ? segments[last] : rootLabel}
      className="flex min-w-0 items-center gap-1 text-[15px]"
    >
      {segments.length === 0 ? (
        <span aria-current="page" className={CURRENT}>
          {rootLabel}
        </span>
      ) : (
        <button type="button" className={`${LINK} shrink-0`} onClick={() => onNavigate("/")}>
          {rootLabel}
        </button>
      )}
      {segments.map((segment, index) => (
        <span key={index} className="contents">
          <ChevronRight size={16} className="shrink-0 text-faint" aria-hidden="true" />
          {index === last ? (
            <span aria-current="page" className={CURRENT}>
              {segment}
            </span>
          ) : (
            <button
              type="button"
              className={`${LINK} min-w-0`}
              onClick={() => onNavigate("/" + segments.slice(0, index + 1).join("/"))}
            >
              {segment}
            </button>
          )}
        </span>
      ))}
      {children}
    </nav>
  );
}
