// Every user-facing text of the interface. Catalan only; the typography (the
// typographic apostrophe, guillemets, the ellipsis character, the middle dot)
// is part of each text.
import { whenFirstUsed } from "./lazy";

export const TextCatalog = {
  appName: "Cavendrel Sync",
  common: {
    loading: "Carregant…",
    cancel: "Cancel·la",
    back: "Enrere",
    next: "Següent",
    finish: "Finalitza",
    retry: "Torna-ho a provar",
    save: "Desa",
    close: "Tanca",
    error: "No s'ha pogut completar l'operació. Torna-ho a provar.",
  },
  login: {
    title: "Inicia la sessió",
    subtitle: "Entra amb el teu compte de {firm}",
    emailLabel: "Correu electrònic",
    emailPlaceholder: "nom@example.com",
    passwordLabel: "Contrasenya",
    passwordPlaceholder: "La teva contrasenya",
    submit: "Inicia la sessió",
    error: "No s’ha pogut iniciar la sessió. Torna-ho a provar.",
    changeFirm: "Canvia de gestoria",
  },
  connect: {
    title: "Connecta amb la teva gestoria",
    linkHint: "Al backoffice de la gestoria, ves a Dispositius → Descarrega Cavendrel Sync i prem «Connecta Cavendrel Sync».",
    noButton: "El botó no obre l’aplicació?",
    addressLabel: "Adreça de la gestoria",
    addressPlaceholder: "https://…",
    addressHint: "La trobaràs al mateix lloc, sota el botó: «Adreça de la gestoria».",
    continue: "Continua",
    connecting: "Connectant amb la gestoria…",
    connectedTo: "Connectat a {firm}",
    invalidAddress: "Aquesta adreça no és vàlida.",
    notFound: "No hem trobat cap gestoria en aquesta adreça. Revisa-la o demana-la a la gestoria.",
    unreachable: "No s’ha pogut contactar amb la gestoria. Comprova la connexió i torna a obrir l’enllaç.",
    codeInvalid: "Aquest enllaç ja no és vàlid. Torna a prémer «Connecta Cavendrel Sync» al backoffice.",
    otherFirm: "Aquest ordinador ja està connectat a {firm}. Per connectar-lo a una altra gestoria, desconnecta’l primer a Configuració.",
    failed: "No s’ha pogut connectar. Torna-ho a provar.",
    confirmTitle: "Vols connectar amb {firm}?",
    confirmBody: "L’enllaç connectarà aquest ordinador amb el servidor {server}. Connecta només si és l’adreça de la teva gestoria.",
    confirm: "Connecta",
    updateTitle: "Cal actualitzar l’aplicació",
    updateBody: "La gestoria demana la versió {version} o posterior de Cavendrel Sync.",
    updateButton: "Actualitza ara",
    updateNone: "Encara no hi ha cap versió nova disponible. Torna-ho a provar més tard.",
  },
  setup: {
    welcomeTitle: "Et donem la benvinguda",
    welcomeBody: "Aquesta aplicació mantindrà la teva carpeta d’empreses sincronitzada automàticament. Només has de triar on vols desar-la.",
    welcomeStart: "Comença",
    switchAccount: "No ets tu? Canvia de compte",
    pickFolderTitle: "Tria una carpeta",
    pickFolderBody: "Aquí es desaran les carpetes de les empreses. Pots deixar la que et proposem.",
    pickFolderButton: "Tria la carpeta…",
    settingUpTitle: "Ho estem configurant…",
    settingUpBody: "Un moment, estem preparant el teu ordinador. No tanquis l’aplicació.",
    doneTitle: "Ja està tot a punt!",
    doneBody: "Pots tancar aquesta finestra: la sincronització continua en segon pla.",
    doneButton: "Obre Cavendrel Sync",
    deviceNameLabel: "Nom d’aquest ordinador",
  },
  status: {
    changePath: "Canvia la ubicació de la carpeta",
    changePathWarning: "Canviar la ubicació aturarà la sincronització temporalment i hauràs de moure els fitxers manualment. Continua només si saps què fas.",
    ignoreRules: "Fitxers a ignorar",
    ignoreRulesHelp: "Un patró per línia. Aquests fitxers no es sincronitzaran.",
    quit: "Surt i atura la sincronització",
    quitConfirmTitle: "Vols sortir de Cavendrel Sync?",
    quitConfirmBody: "La sincronització s’aturarà fins que tornis a obrir l’aplicació.",
  },
  settings: {
    title: "Configuració",
    deviceName: "Nom d’aquest ordinador",
    deviceNameHelp: "Amb aquest nom apareix el teu ordinador al backoffice de la gestoria.",
    deviceNameEdit: "Canvia",
    launchOnLogin: "Obre l’aplicació en iniciar sessió",
    account: "Gestoria",
    disconnect: "Desconnecta",
    disconnectConfirmTitle: "Desconnectar aquest ordinador?",
    disconnectConfirmBody: "Deixarà de sincronitzar amb {firm} i l’hauràs de tornar a connectar. Els fitxers es queden en aquest ordinador.",
    reconfigure: "Torna a configurar aquest ordinador",
    reconfigureButton: "Reconfigura",
    reconfigureConfirmTitle: "Tornar a configurar aquest ordinador?",
    reconfigureConfirmBody: "S’esborrarà la configuració actual i tornaràs a la posada en marxa. Els teus fitxers no s’esborraran, però es tornaran a indexar.",
    version: "Versió",
    checkUpdates: "Comprova si hi ha actualitzacions",
    updateAvailable: "Hi ha una actualització disponible",
    upToDate: "Tens l’última versió",
    openSyncthing: "Obre el panell de Syncthing",
    folder: "Carpeta d’empreses",
    sync: "Sincronització",
    device: "Aquest ordinador",
    app: "Aplicació",
    advanced: "Opcions avançades",
    location: "Ubicació",
  },
  tray: {
    open: "Obre Cavendrel Sync",
    pause: "Posa en pausa",
    resume: "Reprèn la sincronització",
    quit: "Surt (atura la sincronització)",
  },
  nav: {
    recents: "Activitat",
    settings: "Configuració",
    openFolder: "Obre la carpeta",
    clients: "Clients",
    filterClients: "Cerca un client",
    noClients: "Encara no hi ha cap carpeta.",
    noMatch: "Cap client coincideix.",
    showArchived: "Mostra les arxivades",
    hideArchived: "Amaga les arxivades",
  },
  sync: {
    notSetUp: "Pendent de configurar",
    starting: "Iniciant…",
    paused: "En pausa",
    pausedHint: "Els fitxers no es mouen fins que la reprenguis.",
    connecting: "Connectant…",
    offline: "Sense connexió",
    offlineHint: "Els canvis s’enviaran quan tornis a tenir connexió.",
    problemsOne: "1 fitxer amb problemes",
    problemsMany: "{n} fitxers amb problemes",
    problemsHint: "Mostra’ls",
    syncing: "Sincronitzant",
    remainingOne: "Falta 1 fitxer",
    remainingMany: "Falten {n} fitxers",
    upToDate: "Tot al dia",
    checkedNow: "Comprovat ara mateix",
    checkedAgo: "Comprovat fa {n} min",
    pause: "Posa en pausa",
    resume: "Reprèn",
  },
  recents: {
    title: "Activitat",
    today: "Avui",
    yesterday: "Ahir",
    empty: "Encara no hi ha activitat",
    emptyHint: "Quan s’afegeixi un fitxer a la carpeta d’empreses, apareixerà aquí.",
    retention: "Els últims 30 dies.",
    loadMore: "Carrega’n més",
    loadError: "No s’ha pogut carregar l’activitat.",
    system: "Sistema",
  },
  file: {
    syncError: "No s’ha pogut sincronitzar",
    conflict: "Hi ha dues versions",
    noticeError: "Error en l’avís",
    notNotified: "Sense avís",
    noClient: "Sense client",
    downloading: "Baixant…",
    uploading: "Pujant…",
    queued: "En espera",
    waitingUpload: "S’enviarà en connectar",
    scheduled: "S’enviarà aviat",
    sending: "Enviant-se",
    sent: "Enviat",
    delivered: "Notificat",
    mailOff: "Avisos desactivats",
    backlog: "Sense avís",
    synced: "Al dia",
    modified: "Modificat",
    deleted: "Eliminat",
    ignored: "No es sincronitza aquí",
    open: "Obre",
    reveal: "Mostra a la carpeta",
    notHere: "Aquest fitxer ja no és en aquest ordinador.",
    notifyAgain: "Avisa el client",
    incoming: "Arribant del servidor",
    sendNow: "Envia ara",
    delete: "Elimina",
    held: "En pausa",
    exclude: "Treu de l’enviament",
    syncPaused: "Sincronització en pausa",
  },
  update: {
    ready: "Hi ha una versió nova",
    readyHint: "S’instal·larà quan tanquis la finestra.",
    restart: "Reinicia ara",
  },
  notify: {
    title: "Avisar el client",
    body: "S’enviarà un correu sobre «{name}» a:",
    loading: "Comprovant a qui s’enviarà…",
    send: "Envia l’avís",
    sentOne: "Avís enviat a 1 persona.",
    sentMany: "Avís enviat a {n} persones.",
    noRecipients: "Aquest client no té cap persona amb un correu vàlid.",
    inProgress: "Ja s’està enviant un avís a aquest client. Torna-ho a provar d’aquí a un moment.",
    notEligible: "Aquest fitxer ja s’ha avisat o està a punt de fer-ho.",
    failed: "No s’ha pogut confirmar l’enviament. Comprova si ha arribat abans de tornar-ho a provar.",
    sendNowTitle: "Enviar l’avís ara?",
    sendNowSent: "Avís enviat.",
    sendNowFailed: "No s’ha pogut enviar ara. Es tornarà a provar sol d’aquí a uns minuts.",
    sendNowNothing: "Ja no hi havia res pendent d’enviar.",
    sendNowBodyOne: "El client rebrà ara el correu amb el fitxer nou, sense esperar.",
    sendNowBodyMany: "El client rebrà ara el correu amb els {n} fitxers nous, sense esperar.",
    notSent: {
      no_members: "No s’ha enviat: el client no té ningú a qui avisar.",
      notifications_disabled: "No s’ha enviat: els avisos als clients estan desactivats.",
      all_invalid_emails: "No s’ha enviat: cap adreça de correu del client és vàlida.",
      send_failed: "No s’ha pogut enviar el correu. Torna-ho a provar amb «Avisa el client».",
      all_deleted: "No s’ha enviat: els fitxers ja no hi són.",
      other: "No s’ha enviat el correu.",
    },
  },
  folder: {
    empty: "Aquesta carpeta és buida",
    emptyHint: "Arrossega fitxers aquí per afegir-los.",
    dropHere: "Deixa anar per copiar-ho a «{name}»",
    copiedOne: "1 fitxer copiat a «{name}».",
    copiedMany: "{n} fitxers copiats a «{name}».",
    loadError: "No s’ha pogut llegir la carpeta.",
    items: "{n} elements",
    itemsOne: "1 element",
    root: "Totes les carpetes",
    syncPaused: "La sincronització està en pausa: els fitxers nous no surten d’aquest ordinador ni s’avisa ningú.",
    cannotExist: "Aquesta carpeta no es pot crear en aquest ordinador.",
  },
  waiting: {
    at: "cap a les {time}",
    atDay: "el {date} cap a les {time}",
    title: "Per enviar al client",
    titleClient: "Per enviar a {client}",
    leaves: "S’enviarà {when}",
    inClock: "d’aquí a {time}",
    sendingNow: "S’està enviant…",
    sendingButton: "Enviant…",
    progressLabel: "Temps fins a l’enviament automàtic",
    pause: "Pausa",
    paused: "En pausa. Sortirà en prémer «Envia ara», o {when}.",
    preparing: "Preparant l’enviament…",
    pauseFailed: "No s’ha pogut posar en pausa.",
    excluded: "Ja no s’enviarà aquest fitxer.",
    excludeFailed: "No s’ha pogut treure de l’enviament.",
  },
  delete: {
    titleOne: "Vols eliminar «{name}»?",
    titleMany: "Vols eliminar {n} fitxers?",
    body: "S’eliminaran d’aquest ordinador i de tots els de la gestoria, i el client ja no els veurà. En aquest ordinador quedaran a la Paperera.",
    confirm: "Elimina",
    doneOne: "Fitxer eliminat.",
    doneMany: "{n} fitxers eliminats.",
  },
  selection: {
    countOne: "1 fitxer seleccionat",
    countMany: "{n} fitxers seleccionats",
    move: "Mou a…",
    delete: "Elimina",
    clear: "Treu la selecció",
  },
  move: {
    title: "On els vols moure?",
    titleOne: "On el vols moure?",
    here: "Mou aquí",
    empty: "No hi ha cap carpeta aquí dins.",
    sameFolder: "Ja són en aquesta carpeta.",
    otherClient: "Passaran a ser de {client}: rebrà l’avís d’aquests documents.",
    doneOne: "Fitxer mogut.",
    doneMany: "{n} fitxers moguts.",
    failed: "No s’han pogut moure. No s’ha canviat res.",
  },
  problems: {
    title: "Fitxers amb problemes",
    intro: "No s’han pogut copiar a aquest ordinador. La resta continua sincronitzant-se.",
    empty: "Cap problema. Tot es pot sincronitzar.",
    openParent: "Obre la carpeta",
    reason: {
      trailingDot: "Windows no admet noms acabats en punt o en espai. Cal treure’l des d’un Mac.",
      invalidName: "El nom té caràcters que Windows no admet. Cal canviar-lo des d’un Mac.",
      tooLong: "La ruta és massa llarga per a Windows. Escurça el nom de la carpeta o del fitxer.",
      permission: "Aquest ordinador no té permís per escriure-hi.",
      inUse: "Un altre programa el té obert. Tanca’l i es tornarà a provar.",
      diskFull: "No queda espai al disc.",
      other: "Es tornarà a provar automàticament.",
    },
  },
  archive: {
    archived: "Arxivada",
    available: "Disponible",
    barArchived: "Arxivada.",
    makeAvailable: "Fes-la disponible en aquest ordinador",
    period: {
      day: "1 dia",
      week: "1 setmana",
      month: "1 mes",
      always: "Sempre",
    },
    availableUntil: "Disponible fins al {date}",
    availableAlways: "Disponible sempre",
    putBack: "Torna-la a arxivar",
    unarchive: "Desarxiva",
    unarchiveTitle: "Desarxivar «{name}»?",
    unarchiveBody: "Tornarà a ser a tots els ordinadors de la gestoria.",
    downloading: "La carpeta es descarregarà en aquest ordinador.",
    puttingBack: "La carpeta sortirà d’aquest ordinador.",
    noSpace: "No hi ha prou espai en aquest ordinador: cal {need} lliures i n’hi ha {free}.",
    failed: "No s’ha pogut fer. Torna-ho a provar.",
    lowSpace: "Queda poc espai en aquest ordinador: {free} lliures.",
    empty: "Aquesta carpeta és buida.",
  },
} as const;

export type TemplateValues = Readonly<Record<string, string | number>>;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/**
 * Fills the placeholders ("{name}") whose word is a key of `values`, in one
 * pass; others stay as written. Numbers are written as plain digits.
 */
export function fillTemplate(template: string, values: TemplateValues): string {
  return template.replace(PLACEHOLDER, (run, word: string) =>
    Object.prototype.hasOwnProperty.call(values, word) ? String(values[word]) : run,
  );
}

const catalanNumber = whenFirstUsed(() => new Intl.NumberFormat("ca"));

/** A count written for Catalan readers: 1234 gives "1.234". */
export function formatCount(count: number): string {
  return catalanNumber().format(count);
}

/** The singular text for exactly 1, else the plural text with {n} filled. */
export function pluralText(count: number, one: string, many: string): string {
  return fillTemplate(count === 1 ? one : many, { n: formatCount(count) });
}

function lookup<G extends { other: string }>(group: G, code: string): string {
  return Object.prototype.hasOwnProperty.call(group, code) ? group[code as keyof G] as string : group.other;
}

/** Why the firm server did not send a notice, by its reason code. */
export function notSentText(code: string): string {
  return lookup(TextCatalog.notify.notSent, code);
}

/** What a problem kind means for the user. */
export function problemReasonText(kind: string): string {
  return lookup(TextCatalog.problems.reason, kind);
}

export type AvailabilityPeriod = keyof typeof TextCatalog.archive.period;

/** The archive bar's periods, in the order it offers them. */
export const AVAILABILITY_PERIODS: readonly AvailabilityPeriod[] = ["day", "week", "month", "always"];

export function periodText(period: AvailabilityPeriod): string {
  return TextCatalog.archive.period[period];
}
