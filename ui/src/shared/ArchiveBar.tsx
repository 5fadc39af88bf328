// The strip at the top of an archived folder's list: says whether the folder
// is archived or available here and offers the archive actions.
import { Archive, CircleCheck } from "lucide-react";
import { useState } from "react";
import { Button } from "../kit";
import { AVAILABILITY_PERIODS, fillTemplate, periodText, TextCatalog, type AvailabilityPeriod } from "../text/catalog";
import { whenFirstUsed } from "../text/lazy";
import type { Availability } from "../firm/api";

export interface ArchiveBarProps {
  /** Given: the folder is available here (available form); none: archived form. */
  availability?: Availability | null;
  isAdmin: boolean;
  busy: boolean;
  onMakeAvailable: (period: AvailabilityPeriod) => void;
  onPutBack: () => void;
  onUnarchive: () => void;
}

const text = TextCatalog.archive;

const dayMonth = whenFirstUsed(() => new Intl.DateTimeFormat("ca", { day: "2-digit", month: "2-digit" }));

/** The end of an availability as the bar shows it (day and month, local time). */
export function availabilityText(availability: Pick<Availability, "until">): string {
  if (availability.until === null || availability.until === undefined) return text.availableAlways;
  const until = new Date(availability.until);
  const date = Number.isNaN(until.getTime()) ? availability.until : dayMonth().format(until);
  return fillTemplate(text.availableUntil, { date });
}

export function ArchiveBar({ availability, isAdmin, busy, onMakeAvailable, onPutBack, onUnarchive }: ArchiveBarProps) {
  const [choosing, setChoosing] = useState(false);
  return (
    <div
      data-archive-bar={availability ? "available" : "archived"}
      className="mt-2 mb-1 flex flex-wrap items-center gap-x-3 gap-y-2 rounded-lg bg-tone-neutral-bg px-3 py-2 text-[12px]"
    >
      {availability ? (
        <>
          <CircleCheck size={16} className="shrink-0 text-accent" aria-hidden="true" />
          {/* Blocks, not spans, for text laid out as flex items: WebKitGTK leaves such a span's
              text out of the accessibility tree. */}
          <div className="min-w-0 flex-1 text-ink">{availabilityText(availability)}</div>
          <Button variant="secondary" size="sm" loading={busy} onClick={onPutBack}>
            {text.putBack}
          </Button>
        </>
      ) : (
        <>
          <Archive size={16} className="shrink-0 text-muted" aria-hidden="true" />
          <div className="font-medium text-ink">{text.barArchived}</div>
          <div className="ml-auto flex flex-wrap items-center gap-1.5">
            {choosing ? (
              <>
                <div role="group" aria-label={text.makeAvailable} className="flex flex-wrap items-center gap-1">
                  {AVAILABILITY_PERIODS.map((period) => (
                    <Button
                      key={period}
                      variant="secondary"
                      size="sm"
                      disabled={busy}
                      data-period={period}
                      onClick={() => onMakeAvailable(period)}
                    >
                      {periodText(period)}
                    </Button>
                  ))}
                </div>
                <Button variant="ghost" size="sm" disabled={busy} onClick={() => setChoosing(false)}>
                  {TextCatalog.common.cancel}
                </Button>
              </>
            ) : (
              <>
                {isAdmin ? (
                  <Button variant="ghost" size="sm" disabled={busy} onClick={onUnarchive}>
                    {text.unarchive}
                  </Button>
                ) : null}
                <Button variant="primary" size="sm" loading={busy} onClick={() => setChoosing(true)}>
                  {text.makeAvailable}
                </Button>
              </>
            )}
          </div>
        </>
      )}
    </div>
  );
}
