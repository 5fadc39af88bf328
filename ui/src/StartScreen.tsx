// The window's first screen: the product, and the state of synchronisation
// as the back end reports it.
import { useOverview } from "./ipc/syncBridge";
import type { Overview } from "./ipc/types";
import { OnboardingFrame, Spinner, toneText, type Tone } from "./kit";
import { pluralText, TextCatalog } from "./text/catalog";

const T = TextCatalog.sync;

export function overviewSummary(overview: Overview | null): { word: string; tone: Tone } {
  if (!overview) return { word: T.starting, tone: "neutral" };
  switch (overview.state) {
    case "notSetUp":
      return { word: T.notSetUp, tone: "neutral" };
    case "paused":
      return { word: T.paused, tone: "neutral" };
    case "connecting":
      return { word: T.connecting, tone: "neutral" };
    case "offline":
      return { word: T.offline, tone: "warning" };
    case "problems":
      return { word: pluralText(overview.problems, T.problemsOne, T.problemsMany), tone: "danger" };
    case "syncing":
      return { word: T.syncing, tone: "progress" };
    case "upToDate":
      return { word: T.upToDate, tone: "brand" };
    default:
      return { word: T.starting, tone: "neutral" };
  }
}

export function StartScreen() {
  const overview = useOverview();
  const { word, tone } = overviewSummary(overview);
  const waiting = !overview || overview.state === "starting" || overview.state === "connecting";
  return (
    <OnboardingFrame>
      <h1 className="text-center text-[20px] font-semibold text-ink">{TextCatalog.appName}</h1>
      {/* The word is a block: WebKitGTK leaves a span laid out as a flex item out of the
          accessibility tree, and the status would say nothing. */}
      <div
        className={`mt-2 flex items-center justify-center gap-2 text-[13px] font-medium ${toneText(tone)}`}
        role="status"
        data-state={overview?.state ?? "none"}
      >
        {waiting ? <Spinner /> : null}
        <div>{word}</div>
      </div>
    </OnboardingFrame>
  );
}
