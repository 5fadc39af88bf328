// The items the engine cannot write on this computer, each with its reason
// in plain words and a way to the folder that holds it.
import { useCallback } from "react";
import { CircleCheck, File, Folder, TriangleExclamationPoint } from "lucide-react";
import { usePoll, type PollTicket } from "../ipc/poll";
import { useContentState } from "../ipc/sameContent";
import { listProblems } from "../ipc/syncBridge";
import type { Problem } from "../ipc/types";
import { EmptyState } from "../kit";
import { problemReasonText, TextCatalog } from "../text/catalog";
import { parentSegments } from "../shared/paths";
import { ViewHeader } from "../shared/ViewHeader";

export interface ProblemsViewProps {
  /** The main window is visible; the list is polled only then. */
  visible: boolean;
  /** Shows the folder view of a folder path. */
  onNavigate: (path: string) => void;
}

export const PROBLEMS_POLL_MS = 15_000;

const text = TextCatalog.problems;

export function ProblemsView({ visible, onNavigate }: ProblemsViewProps) {
  const [problems, setProblems] = useContentState<Problem[] | null>(null);
  const load = useCallback((ticket: PollTicket) => {
    listProblems().then(
      (list) => {
        if (ticket.claim()) setProblems(list);
      },
      // A failed load keeps what is shown; with nothing shown yet, the
      // no-problems state is better than waiting for ever.
      () => {
        if (ticket.claim()) setProblems((shown) => shown ?? []);
      },
    );
  }, []);

  usePoll(load, { interval: PROBLEMS_POLL_MS, enabled: visible, afterSyncChanges: true });

  return (
    <div className="flex h-full min-h-0 flex-col">
      <ViewHeader title={text.title} subtitle={problems && problems.length > 0 ? text.intro : undefined} />
      <div className="min-h-0 flex-1 overflow-y-auto px-3 pb-6">
        {problems && problems.length === 0 ? (
          <EmptyState icon={<CircleCheck size={24} className="text-tone-brand" />} title={text.empty} />
        ) : null}
        {problems && problems.length > 0 ? (
          <ul className="divide-y divide-line">
            {problems.map((problem) => (
              <ProblemRow key={problem.path} problem={problem} onNavigate={onNavigate} />
            ))}
          </ul>
        ) : null}
      </div>
    </div>
  );
}

function ProblemRow({ problem, onNavigate }: { problem: Problem; onNavigate: (path: string) => void }) {
  const location = parentSegments(problem.path);
  const Icon = problem.isDir ? Folder : File;
  return (
    <li className="flex items-start gap-3 px-3 py-2.5" data-problem={problem.path}>
      <div className="relative mt-px shrink-0 text-muted">
        <Icon size={20} aria-hidden="true" />
        <TriangleExclamationPoint
          size={14}
          aria-hidden="true"
          className="absolute -bottom-1 -left-1 rounded-full bg-surface text-tone-danger"
        />
      </div>
      <div className="min-w-0 flex-1">
        <div className="truncate text-[13px] font-medium text-ink" title={problem.name}>
          {problem.name}
        </div>
        <div className="text-[12px] text-tone-danger">{problemReasonText(problem.reason)}</div>
        {location.length > 0 ? (
          <div className="truncate text-[11px] text-muted">{location.join(" › ")}</div>
        ) : null}
      </div>
      {location.length > 0 ? (
        <button
          type="button"
          className="h-7 shrink-0 rounded-md px-2 text-[12px] font-medium text-accent hover:bg-hover"
          onClick={() => onNavigate("/" + location.join("/"))}
        >
          {text.openParent}
        </button>
      ) : null}
    </li>
  );
}
