// A page that shows every piece of the interface kit, for the browser tests'
// screenshots in the light and the dark appearance.
import { FolderOpen, Inbox, Trash2 } from "lucide-react";
import { useState } from "react";
import { createRoot } from "react-dom/client";
import "../../src/index.css";
import { Button, ConfirmDialog, EmptyState, Logo, OnboardingFrame, Spinner, Switch, TONES, toneBackground, toneText } from "../../src/kit";
import { TextCatalog } from "../../src/text/catalog";

function Gallery() {
  const [on, setOn] = useState(true);
  const [confirming, setConfirming] = useState(false);
  return (
    <div className="flex h-full bg-surface">
      <aside className="sidebar-surface flex w-[232px] flex-col border-r border-line">
        <div className="sidebar-drag" data-drag-region="" />
        <div className="flex flex-col items-center gap-3 p-4">
          <Logo size={64} />
          <Spinner size={20} className="text-accent" />
        </div>
        <div className="h-[220px] overflow-hidden">
          <OnboardingFrame>
            <p className="text-center text-body">{TextCatalog.login.title}</p>
          </OnboardingFrame>
        </div>
      </aside>
      <main className="flex min-w-0 flex-1 flex-col gap-5 overflow-y-auto p-6">
        <section className="flex flex-wrap items-center gap-2">
          {(["primary", "secondary", "danger", "ghost"] as const).map((variant) => (
            <Button key={variant} variant={variant} icon={<FolderOpen size={16} />}>
              {variant}
            </Button>
          ))}
          <Button size="sm" variant="secondary">
            {TextCatalog.common.retry}
          </Button>
          <Button size="lg" loading>
            {TextCatalog.common.save}
          </Button>
          <Button disabled>{TextCatalog.common.next}</Button>
        </section>
        <section className="flex items-center gap-4">
          <Switch checked={on} onChange={setOn} label={TextCatalog.settings.launchOnLogin} />
          <Switch checked={false} onChange={() => undefined} label="off" />
          <Switch checked disabled onChange={() => undefined} label="disabled" />
          <span className="tabular text-muted">1.234</span>
        </section>
        <section className="flex flex-wrap gap-2">
          {TONES.map((tone) => (
            <span key={tone} className={`rounded-full px-2.5 py-0.5 text-[12px] font-medium ${toneText(tone)} ${toneBackground(tone)}`}>
              {tone}
            </span>
          ))}
          <span className="animate-status-pulse rounded-full bg-tone-progress px-2.5 py-0.5 text-[12px] text-on-accent">pulse</span>
        </section>
        <section className="max-w-[380px]">
          <input className="text-field" placeholder={TextCatalog.connect.addressPlaceholder} />
        </section>
        <section className="rounded-lg border border-line">
          <EmptyState
            icon={<Inbox size={32} />}
            title={TextCatalog.folder.empty}
            description={TextCatalog.folder.emptyHint}
            action={
              <Button variant="danger" icon={<Trash2 size={16} />} onClick={() => setConfirming(true)}>
                {TextCatalog.delete.confirm}
              </Button>
            }
          />
        </section>
      </main>
      <ConfirmDialog
        open={confirming}
        onClose={() => setConfirming(false)}
        onConfirm={() => setConfirming(false)}
        title={TextCatalog.delete.titleMany.replace("{n}", "3")}
        description={TextCatalog.delete.body}
        confirmLabel={TextCatalog.delete.confirm}
      />
    </div>
  );
}

document.documentElement.dataset.os = "linux";
document.documentElement.dataset.effects = "off";
createRoot(document.getElementById("root")!).render(<Gallery />);
