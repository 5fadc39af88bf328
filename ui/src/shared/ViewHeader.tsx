import type { ReactNode } from "react";
import { dragRegion } from "../kit/dragRegion";

export interface ViewHeaderProps {
  title: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
}

/** The 52 px bar over a view; it moves the window, its actions do not. */
export function ViewHeader({ title, subtitle, actions }: ViewHeaderProps) {
  return (
    <header
      {...dragRegion}
      className="flex h-[52px] shrink-0 items-center gap-3 border-b border-line px-5"
    >
      <div {...dragRegion} className="flex min-w-0 flex-1 flex-col justify-center">
        <h1 {...dragRegion} className="truncate text-[15px] font-semibold text-ink">
          {title}
        </h1>
        {subtitle ? (
          <p {...dragRegion} className="truncate text-[12px] text-muted">
            {subtitle}
          </p>
        ) : null}
      </div>
      {actions ? <div className="flex shrink-0 items-center gap-2">{actions}</div> : null}
    </header>
  );
}
