// Accessibility audit of the screen a WebDriver session shows: axe-core (the interface's own
// devDependency) is put into the page through the driver and run on the whole document. The
// counts of every impact are printed per screen and look; a serious or critical finding fails.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.CAV_SOURCE_DIR ?? join(here, "..", "..");
const IMPACTS = ["critical", "serious", "moderate", "minor"];
const BLOCKING = new Set(["critical", "serious"]);

let axeSource = null;
function axeScript() {
  if (axeSource === null) {
    const require = createRequire(join(sourceDir, "ui", "package.json"));
    axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  }
  return axeSource;
}

// Runs in the page once axe is there: waits two frames so that what the page just drew is laid out,
// then audits the document. The result is kept small for the trip back.
const RUN = `
  const done = arguments[arguments.length - 1];
  requestAnimationFrame(() => requestAnimationFrame(() => {
    window.axe.run(document, { resultTypes: ["violations"] }).then(
      (result) => done({ violations: result.violations.map((v) => ({
        id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => ({ target: n.target.join(" "), summary: n.failureSummary })),
      })) }),
      (error) => done({ error: String(error) }),
    );
  }));`;

/** The violations axe finds on what the window shows now. */
export async function auditWindow(app) {
  // The page's policy forbids eval: axe goes in as a script of the driver's own, once per document.
  if (!(await app.script("return typeof window.axe === 'object';"))) {
    await app.script(`${axeScript()}\nreturn typeof window.axe === 'object';`);
  }
  const result = await app.command("POST", "/execute/async", { script: RUN, args: [] });
  if (result?.error) throw new Error(`axe could not run: ${result.error}`);
  return result.violations;
}

/** "critical 0, serious 1, moderate 0, minor 2": the count of findings of each impact. */
export function impactCounts(violations) {
  const counts = Object.fromEntries(IMPACTS.map((impact) => [impact, 0]));
  for (const violation of violations) counts[violation.impact] = (counts[violation.impact] ?? 0) + violation.nodes.length;
  return counts;
}

/**
 * Audits the screen `name` in the session's look, prints its counts and throws on any serious or
 * critical finding, naming the rule, the elements and what axe says about each.
 */
export async function auditScreen(app, name) {
  const violations = await auditWindow(app);
  const look = app.dark ? "dark" : "light";
  const counts = impactCounts(violations);
  console.log(`# a11y ${name} (${look}): ${IMPACTS.map((impact) => `${impact} ${counts[impact]}`).join(", ")}`);
  const blocking = violations.filter((violation) => BLOCKING.has(violation.impact));
  if (blocking.length === 0) return counts;
  const lines = blocking.flatMap((violation) => [
    `${violation.impact} ${violation.id}: ${violation.help}`,
    ...violation.nodes.map((node) => `  ${node.target}\n    ${(node.summary ?? "").replace(/\n/g, "\n    ")}`),
  ]);
  throw new Error(`accessibility of ${name} (${look}):\n${lines.join("\n")}`);
}
