import type { ReactNode } from "react";

/** A titled group of settings rows. */
export function SettingsSection({ title, children }: { title: ReactNode; children: ReactNode }) {
  return (
    <section>
      <h2 className="mb-1.5 px-1 text-[12px] font-semibold text-muted">{title}</h2>
      <SettingsCard>{children}</SettingsCard>
    </section>
  );
}

export function SettingsCard({ children }: { children: ReactNode }) {
  return (
    <div className="divide-y divide-line overflow-hidden rounded-lg border border-line bg-raised">{children}</div>
  );
}

export interface SettingsRowProps {
  label: ReactNode;
  value?: string | null;
  note?: string | null;
  control?: ReactNode;
}

/** One setting: its label, value and note at the left, its control at the right. */
export function SettingsRow({ label, value, note, control }: SettingsRowProps) {
  return (
    <div className="flex min-h-12 items-center gap-4 px-4 py-2.5">
      <div className="min-w-0 flex-1">
        <div className="truncate text-[13px] text-ink">{label}</div>
        {value ? (
          <div className="truncate text-[12px] text-muted" title={value}>
            {value}
          </div>
        ) : null}
        {note ? <div className="text-[12px] text-tone-brand">{note}</div> : null}
      </div>
      {control ? <div className="shrink-0">{control}</div> : null}
    </div>
  );
}
