// The guide's whole content. Every text here is the English key of the "Guide" table; the
// blocks of a topic are listed in reading order with the page they stand on. Numbers that other
// parts of the program decide (the saved-scan cap, the thumbnail limits, the retry, the update
// interval) are checked against those parts by the tests.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/l10n.hpp"
#include "shell/kestrune_help_topic.hpp"

namespace kestrune {

namespace {

// The four ways a block can be shown. makeBlock maps each one to the matching KestruneHelpBlock
// factory. Only step carries a number, and wellFormed checks that through stepNumber.
enum class Look : std::uint8_t { step, paragraph, tip, important };

// One block of a topic's article, in the form the tables below list it: the page it sits on, how
// it looks, its step number, and its English text. That text is the Guide table key, and with a
// kind prefix in front it also becomes the block's id.
struct ContentBlock {
  // Page within the topic, counted from 1. wellFormed lets each block stay on the previous block's
  // page or move to the next one, so the arrays must list blocks in page order with no gaps.
  int page;
  // Chooses which public factory makeBlock calls, and with it which id prefix the block gets.
  Look look;
  int stepNumber;  // 0 unless a step
  // Changing even one character of this text changes the key looked up in the Guide table and the
  // id the block receives. The matching table entry must change with it.
  std::string_view key;
};

// Small builders that keep the tables short. paragraph, tip and important always set stepNumber to
// 0, which wellFormed requires of every non-step block. step takes its number explicitly, and the
// numbers must count 1, 2, 3 across the whole topic.
constexpr ContentBlock step(int page, int number, std::string_view key) { return {page, Look::step, number, key}; }
constexpr ContentBlock paragraph(int page, std::string_view key) { return {page, Look::paragraph, 0, key}; }
constexpr ContentBlock tip(int page, std::string_view key) { return {page, Look::tip, 0, key}; }
constexpr ContentBlock important(int page, std::string_view key) { return {page, Look::important, 0, key}; }

// One article: its enum value, its raw id, its section, the English keys of its title and
// introduction, and a view over one of the static block arrays. Because that array is a
// namespace-scope constexpr array, the view stays valid for the life of the program.
struct ContentTopic {
  KestruneHelpTopic topic;
  // Raw value of the topic. rawValue returns it, helpTopicFromRawValue matches it, and pages()
  // uses it as the prefix of every page id, for example "safety-first-2".
  std::string_view id;
  // Across kTopics this value may stay the same or move to a later section, but never go back, so
  // each section's topics form one contiguous run.
  KestruneHelpSection section;
  std::string_view title;
  std::string_view introduction;
  // Built implicitly from the C array, so the block count comes from the array itself and is not
  // stored anywhere else.
  std::span<const ContentBlock> blocks;
};

// A section's enum value, its raw id (returned by rawValue and matched by
// helpSectionFromRawValue), and the English key of its title.
struct ContentSection {
  KestruneHelpSection section;
  std::string_view id;
  std::string_view title;
};

using enum KestruneHelpSection;

// rawValue and title index this array directly by the section's enum value, so the entries must
// stay in enum order; wellFormed's last loop checks that entry s holds section s. If fewer than
// four entries were listed, the trailing ones would be value-initialized to section 0 and fail
// that check.
constexpr std::array<ContentSection, 4> kSections{{
    {begin, "begin", "Start safely"},
    {scan, "scan", "Scan and review"},
    {recover, "recover", "Recover and return"},
    {solve, "solve", "Care and support"},
}};

// Three pages: two blocks on page 1, steps 1 to 3 on page 2, and a single tip on page 3. pages()
// turns this into pages with ids safety-first-1 to safety-first-3.
constexpr ContentBlock kSafetyFirst[] = {
    paragraph(1,
              "The Kestrune opens the selected source through a read-only descriptor. It never opens the card for "
              "writing, and it never saves previews, sessions, or recovered photos onto it."),
    important(1,
              "Choose a destination on a different physical storage device, not another folder, volume, partition, "
              "LVM volume, or Btrfs subvolume backed by the source card. If the physical relationship cannot be "
              "proved, recovery stops before a write-capable destination probe."),
    step(2, 1, "Select the removable card that contains the lost photos."),
    step(2, 2, "Scan it and review the catalog. Scanning and reviewing never change the card."),
    step(2, 3,
         "Recover to this computer's internal storage or to another external drive that is physically separate "
         "from the card."),
    tip(3,
        "Read-only access cannot stop a physically failing card from deteriorating. Stop repeated reads if the "
        "device disconnects, becomes unusually slow, or makes the computer unstable."),
};

// Four pages holding three, three, three and two blocks. Pages 1 to 3 are each at the three-block
// limit, so any added block there must go on a new page. The reference to another topic's title is
// plain text, so renaming that topic does not update it.
constexpr ContentBlock kSupportedMedia[] = {
    paragraph(
        1,
        "Supported still-photo families are JPEG, PNG, HEIC/HEIF, TIFF, Canon CR2/CR3, Nikon NEF, Sony ARW, "
        "Fujifilm RAF, Olympus ORF, Adobe DNG, Panasonic RW2, Pentax PEF, Samsung SRW, Kodak DCR, and Epson ERF."),
    paragraph(1,
              "The source must appear to Linux as removable, non-internal media. The scan searches the device's raw "
              "bytes, so a damaged directory can still yield photos."),
    important(1, "This release recovers still photos only. It does not recover videos or documents."),
    important(2,
              "Pieces of a file are read in order where the card's own tables still describe them; otherwise a file "
              "is assumed to be contiguous, and fragmented files may come back incomplete. Photos keep their listed "
              "name and folder where the directory still lists them, and the rest get names such as IMG_00001.jpg. "
              "See Names, folders, and what was never lost."),
    paragraph(2,
              "A photo whose structure declares a definitive ending is sized exactly. A discovery that was sized by "
              "a fallback, or is truncated, fragmented, overwritten, or unreadable, is never promoted as fully "
              "intact."),
    tip(2, "Overwritten bytes cannot be restored. Recover to other storage, and take no new photos on the card."),
    paragraph(3,
              "An open-ended HEIC or Canon CR3 container may not declare its end. The scan bounds that candidate at "
              "the next detected photo and marks the first discovery as structurally uncertain (partial after "
              "verification), so later photos remain available for recovery."),
    important(3,
              "That bounded fallback does not prove completeness. Review or recover partial discoveries separately; "
              "Looks intact only leaves them out."),
    paragraph(3,
              "Thumbnails and Preview decode RAW photos with LibRaw in the separate decode service, and Open hands "
              "them to your default viewer, so whether a found RAW photo shows a preview depends on the camera model "
              "and the installed decoding libraries; recovery does not depend on the preview. Panasonic RW2 and "
              "Leica RWL files never say where their raw image data ends, so the app estimates the end, never gives "
              "them a green check, and they may come back incomplete."),
    paragraph(4,
              "Every photo is saved exactly as it was found, in its original format; a RAW file is never converted "
              "to JPEG. RAW and JPEG pairs are found as separate photos; choose between them with the file type "
              "filter."),
    paragraph(4,
              "When a RAW file is found, the JPEG preview inside it is skipped. When the start of a RAW file was "
              "overwritten, its preview may still be found, and it comes back as a JPEG."),
};

// Two blocks on page 1, then steps 1 to 3 on page 2. The steps start at 1 because no step comes
// before them in this topic.
constexpr ContentBlock kAdministratorAccess[] = {
    paragraph(1,
              "When a scan begins, The Kestrune starts its authorization helper through polkit. The helper opens the "
              "one selected card read-only and hands the descriptor back to the app. The prompt may ask for an "
              "administrator's password; your desktop's authentication agent handles it, and the app never "
              "receives or stores the password."),
    important(1,
              "Authorization grants raw read access, not permission to write. After the prompt, the app rechecks the "
              "descriptor's flags, the device identity, its size, the media identity, and the active operation "
              "before scanning."),
    step(2, 1, "Confirm that the card and reader shown in the picker are the ones you mean."),
    step(2, 2, "Approve the prompt, or cancel it to leave the card untouched."),
    step(2, 3,
         "If access is denied, reconnect the reader, refresh the card list, and try again. Do not change the card's "
         "permissions."),
};

// Steps 1 to 3 fill page 1, so any further step anywhere in this topic would have to be numbered
// 4. Page 2 holds three non-step blocks and is already full.
constexpr ContentBlock kScanPauseResume[] = {
    step(1, 1,
         "Select a card and choose Scan for Photos, or New Scan (Start Over) when the card has a saved scan. "
         "Progress and the count of discoveries advance with the sequential pass."),
    step(1, 2,
         "Pause & Show Results, or Pause on the results screen, stops the carving pass at a safe checkpoint and "
         "starts verification and thumbnail work."),
    step(1, 3, "Review or recover what was found, then choose Continue Scan to resume from the checkpoint."),
    important(2, "Scanning and recovery never run against the card at the same time. Pause before recovering."),
    paragraph(2,
              "Choose Another Card leaves the current workflow. An interrupted scan saves the safe catalog and its "
              "checkpoint when that can be done without trusting stale media state."),
    tip(2, "Integrity verification waits for a pause or the end of the scan, so the scan stays sequential."),
};

// Two pages with no steps, so every block here has stepNumber 0, as wellFormed requires.
constexpr ContentBlock kIntegrityBadges[] = {
    paragraph(1,
              "Each photo shows its condition with a symbol and words. Looks intact means the carver found a "
              "definitive structural end and the isolated decoder could parse the container properties. Partial "
              "means incomplete, truncated, fragmented, or otherwise structurally uncertain. Could not be read means "
              "the container properties could not be read."),
    paragraph(1,
              "Not checked yet means the photo is still waiting for verification. Pausing or finishing the scan lets "
              "the background verification sweep work through the catalog."),
    important(2,
              "Looks intact is the strongest bounded signal, not a guarantee that every pixel is right. Routine "
              "verification does not decode every pixel."),
    paragraph(2,
              "Looks intact only shows only photos that look intact and hides Partial, Could not be read, and Not "
              "checked yet. It is temporarily suspended during an active scan so new discoveries do not appear to "
              "vanish."),
    tip(2, "Look at important photos in Preview before a large recovery."),
};

// Three pages of three blocks each, the most this shape allows on three pages.
constexpr ContentBlock kNamesAndFolders[] = {
    paragraph(1,
              "On FAT16, FAT32, and exFAT cards, the app first reads the directory and allocation tables, read-only. "
              "A photo that the directory still lists, live or deleted, keeps its name and folder, for example "
              "IMG_4512.CR2 in DCIM/100CANON."),
    paragraph(1,
              "Each result states how the directory knows it: Still on the card, Deleted but listed, or Found by "
              "scan only. A photo found by scan only gets a generated name such as IMG_00001.jpg."),
    tip(1,
        "Once the results hold more than one kind, the Listing filter in the left rail shows one kind at a time. "
        "The source card tells how many photos its directory listed, or that the directory was unreadable. Cards "
        "in other formats are searched by contents only."),
    paragraph(2,
              "A deleted entry's name is attached to a found photo only when exactly one entry fits it by type and "
              "size. Otherwise the photo keeps a generated name."),
    important(2,
              "A listing does not promise recoverability. FAT32 forgets where a deleted file's pieces were, so such "
              "a file is assumed to be one piece, and so are deleted files on exFAT cards whose tables were cleared. "
              "Pieces that the camera left described are read in order."),
    tip(2,
        "The inspector shows Folder, Listed as, Listed date when the card lists one, and Stored as (One piece, or "
        "the number of pieces). Checks still decide each badge."),
    paragraph(3,
              "Recovered photos keep their listed names by default. To name them by capture date instead, or "
              "IMG_00001 style when the date is unknown, turn off Use original names when the card lists them in "
              "Settings > Recovery Defaults. Names with accents or symbols are simplified to letters, digits, _ and "
              "- in recovered file names; the inspector shows the exact listed name."),
    paragraph(3,
              "Choose Original folders in More actions, or as the Organize into default in Settings, to recreate the "
              "card's folders under the destination you choose. Photos the directory does not list go into a folder "
              "named Found_by_scan."),
    tip(3,
        "When a photo has no capture date, its listed date fills in for sorting, date folders, and date names. A "
        "capture date found in the photo always comes first."),
};

// Four pages holding three, two, two and three blocks. Pages 2 and 3 each have room for one more
// block before a fifth page would be needed.
constexpr ContentBlock kReviewResults[] = {
    paragraph(1,
              "Search matches the listed or generated name, the folder, the type, or the camera. The left rail "
              "filters by file type, camera body, or listing, and Looks intact only hides everything else. Sort by "
              "discovery order, date taken, name, size, camera, or condition; a photo without a capture date sorts "
              "by its listed date."),
    paragraph(1,
              "Select photos by clicking, Ctrl-clicking, Shift-clicking, dragging a rectangle, Select All Shown, and "
              "Deselect All. The inspector shows the photo you clicked last."),
    tip(1,
        "You can keep typing and changing the sort during a long refresh; the grid applies your latest choices. "
        "Photos with equal sort values keep their discovery order."),
    paragraph(2,
              "Space opens Preview. Preview and Open are also in the inspector, and Open or Ctrl+O opens the selected "
              "photos in their default viewer. The context menu offers Open and Recover. These actions make a "
              "temporary local copy from the card."),
    important(2,
              "Preview, Open, and Recover cannot start while a scan or recovery owns the card. A failed preview "
              "reports a message and changes nothing. A batch Open counts the requests the desktop accepted, the "
              "failures, and the photos left out by the preview store's quota; an accepted request does not prove "
              "that the viewer finished loading."),
    tip(3,
        "Filters change the view, not the saved catalog. Camera choices and verification totals describe the whole "
        "catalog."),
    paragraph(3,
              "Choose Results > Find Photos (Ctrl+F) to focus search. Clear Filters (Ctrl+Shift+F) clears search, "
              "type, camera, listing, and Looks intact only. It keeps Sort and selected photo identities, and does "
              "not change the defaults in Settings."),
    paragraph(4,
              "The results message No photos match these filters means the catalog is still there; Clear Filters "
              "shows every discovery again. A running or paused scan with no discoveries is described separately, "
              "without claiming that photos were overwritten."),
    tip(4,
        "In the Guide, Ctrl+F focuses Search Help. Ctrl+Left and Ctrl+Right move between article pages when you are "
        "not editing the search field. Topic and page navigation move accessibility focus to the article heading."),
    paragraph(4,
              "Export Scan Report, in Results or the Results menu, saves a CSV spreadsheet of every photo found, "
              "with name, type, camera, date, size, and check badge. It lists the photos but never contains them. "
              "Save it outside the card."),
};

// The steps cross a page break: steps 1 and 2 are on page 1 and step 3 opens page 2. This passes
// because wellFormed resets the expected step number only per topic, not per page.
constexpr ContentBlock kProtectiveCopy[] = {
    paragraph(1,
              "Make a protective copy when a card stops answering, disconnects, or reads very slowly. The card is "
              "read once into a copy on a different drive, you scan the copy, and the card stays read-only "
              "throughout."),
    step(1, 1,
         "Select the card and choose Make Protective Copy. A stalled scan may also offer Make a Protective Copy."),
    step(1, 2,
         "Choose a folder on a different drive and choose Copy Here. The system may ask for an administrator "
         "password to read the card."),
    step(2, 3, "When the copy is done, it is selected in the card list; Scan for Photos scans the copy."),
    important(2,
              "Pause stops at a safe point and saves a map of everything copied so far. To finish, select the copy, "
              "connect the same card, and choose Continue Copy; the app first checks that it is the same card."),
    paragraph(3,
              "A copy is a Kestrune package: a folder whose name ends in .kestrunecopy, not a mountable disk image. "
              "It holds the card's bytes and a map of what could and could not be read, and you open it again with "
              "Open Image or Copy."),
    paragraph(3,
              "The card list shows facts from that map: how much read cleanly, how much could not be read, and "
              "where that lies on the card. These are measurements, not a diagnosis."),
    tip(3, "A photo that overlaps an unreadable part never gets a green badge, and its badge says why."),
    paragraph(4,
              "Open Image or Copy also opens an existing disk image (an .img or .dd file, or a read-only, "
              "uncompressed .dmg), which is only read."),
    paragraph(4,
              "Export Raw Image saves the copy as a standard .img file, with unreadable parts filled with zeros. The "
              "folder you choose must lie outside the copy."),
    important(4,
              "Recovering from a copy may write to any folder outside the copy, even on the same drive. The card is "
              "not used and can stay unplugged."),
};

// Steps 1 to 3 fill page 1. Page 2 then holds one important, one paragraph and one tip.
constexpr ContentBlock kRecoverPhotos[] = {
    step(1, 1,
         "Select the photos. Recover acts only on selected photos, and while a search or filter is active, only on "
         "the visible ones."),
    step(1, 2,
         "In the More actions menu, choose One folder, By camera, By date, By camera, then date, or Original "
         "folders. Original folders recreates the card's folders and puts unlisted photos in Found_by_scan; listed "
         "names stay unless you turn them off in Settings."),
    step(1, 3,
         "Choose Folder, pick a destination on physically separate storage, and choose Recover Here. The New Folder "
         "button becomes available once the current location passes a read-only storage check. Then choose "
         "Recover, whose title shows how many photos."),
    important(2,
              "The destination is resolved and rechecked before writing. Symbolic links, remounts, other volumes on "
              "the same device, and unknown physical topology are refused without creating any output."),
    paragraph(2,
              "Each visible output is published only after its complete byte range has been written and "
              "synchronized. Cancelling leaves already completed files safe and prevents an unfinished file from "
              "appearing as complete. A photo whose bytes are identical to one already saved in the same recovery "
              "is saved only once, and the recovery sheet counts the duplicates skipped. Turn this off with Skip "
              "exact duplicate photos when recovering in Settings."),
    tip(2,
        "A sheet shows progress and Cancel. At the end it counts what was saved, saved as it is, skipped, and not "
        "saved, and Show in File Manager opens the destination. Organization names are sanitized, and image "
        "metadata never becomes an unchecked path."),
};

// Three pages of two blocks each, with no steps.
constexpr ContentBlock kSavedSessions[] = {
    paragraph(1,
              "View Results reopens the saved catalog without scanning again. Continue Scan is offered for an "
              "incomplete saved scan and starts at its checkpoint; a completed scan is labelled Scan Complete. New "
              "Scan (Start Over) scans the card again."),
    paragraph(1,
              "Both actions first require the card to match the saved catalog: the same name and size, a complete "
              "matching fingerprint of a bounded region, and the same volume or disk UUID whenever the media has "
              "one. A catalog is no proof that the rest of the card is unchanged."),
    important(2,
              "A UUID on only one side, or two different UUIDs, refuses the session but keeps it for a retry. With "
              "no UUID on either side, a matching saved media identity and a complete matching fingerprint reopen "
              "it; a partial fingerprint or a read error refuses it. A saved session is deleted only when both sides "
              "have the same UUID and the complete fingerprint differs; without a UUID, a mismatch keeps it."),
    paragraph(2,
              "Forget Saved Scan in the card picker removes only that card's saved list, after you confirm, and "
              "leaves the card and recovered photos untouched. Clear Sessions in Settings removes the saved scans of "
              "every card."),
    paragraph(3,
              "Up to 20 recent scan catalogs are retained in private storage under ~/.local/share/thekestrune. They "
              "contain recovered-file offsets and metadata references, not copies of the photo bytes. The live scan "
              "keeps full camera names. When you reopen a saved scan, an exceptionally long model or serial may "
              "appear shortened with an identifying suffix; camera folders then use that saved label."),
    tip(3,
        "Choose Choose Another Card before using Clear Sessions, and clear only when you no longer need the View "
        "Results and Continue Scan choices."),
};

// Two pages holding two and three blocks, with no steps.
constexpr ContentBlock kPreviewStorage[] = {
    paragraph(1,
              "After a scan pauses or finishes, thumbnails render across the whole catalog, including off-screen and "
              "filtered photos, while Results stays open and the card stays connected. Rendering continues after a "
              "recovery and after reopening saved results; Results shows progress and any stopped work."),
    paragraph(1,
              "Thumbnail storage is limited to 160 MB in memory and 2 GB or 32,768 entries on this computer. The "
              "background task stops at the disk limit; other thumbnails render as you browse. Failed files get one "
              "automatic retry. Full-resolution Preview and Open copies are created only when requested."),
    important(2,
              "Refresh Previews in the More actions menu clears generated thumbnails and the temporary Preview and "
              "Open copies, then renders the catalog again. It keeps the selection, filters, scan progress, saved "
              "sessions, and recovered photos."),
    paragraph(2,
              "A refresh runs while Results is idle, without choosing another card: pause scanning or wait for the "
              "recovery to finish first. An open Preview window closes, because its temporary copy is no longer "
              "current. Results shows the outcome."),
    tip(2,
        "Settings reports storage use and offers Clear Sessions and Clear Cache separately. Preview storage belongs "
        "to the current run and is retired at the next launch. Nothing is written to the card."),
};

// Two pages holding two and three blocks.
constexpr ContentBlock kAccessAndMedia[] = {
    paragraph(1,
              "When authorization is cancelled or denied, no scan starts. Refresh the picker, check the reader, "
              "select the card, and try the prompt again."),
    paragraph(1,
              "When the card disconnects or changes during a scan, the stale access path is closed and the safe "
              "catalog is shown when possible. Reconnect the same card before View Results or Continue Scan."),
    important(2,
              "A card that keeps disconnecting, stalls, gets hot, or reports read errors may be failing. Read-only "
              "access does not make repeated reads harmless. Consider a professional recovery service for "
              "irreplaceable work."),
    paragraph(2,
              "A destination that is renamed, replaced, remounted, made read-only, or no longer resolves to the "
              "proved physical storage is rejected before the next write."),
    tip(2,
        "If a card keeps stalling, make a protective copy and scan that; the copy reads the card only once. See "
        "Protective copies and images."),
};

// Three pages holding two, two and one blocks. The last page has a single paragraph.
constexpr ContentBlock kPrivacy[] = {
    paragraph(1,
              "The Kestrune uploads no photo bytes, card sectors, file names, camera metadata, or recovery results. "
              "Scanning, verification, previews, sessions, and recovery all run locally."),
    paragraph(1,
              "Thumbnail decoding and integrity verification run in the separate, sandboxed decode service, which "
              "has no network access. Preview shows pictures from that same service, and Open hands temporary "
              "copies of the original bytes to your default viewer."),
    paragraph(2,
              "Diagnostics use fixed event and failure categories. Their API cannot accept paths, filenames, device "
              "identifiers, EXIF values, image pixels, raw card bytes, or arbitrary error text."),
    tip(2,
        "The update engine reads a signed update feed over HTTPS and downloads signed installers, checking every "
        "signature before use; its requests name only the app and its version. Website and Support open your "
        "browser. Private photos belong in a support request only when you choose to share them."),
    paragraph(3,
              "The interface uses the Geist and Geist Mono typefaces, included under the SIL Open Font License, and "
              "Lucide icons under the ISC License. Their license texts are installed with the app as "
              "fonts/LICENSE.txt and icons/LICENSE in share/doc/TheKestrune: under /usr for a system-wide package, "
              "under ~/.local/lib/thekestrune/current for your own installation. Signed updates use the app's own "
              "update engine, built on libcurl, OpenSSL, and libarchive under their own licenses."),
};

// A single step opens page 1 and still has to carry number 1, since it is this topic's first step.
// Paragraphs follow it, with one on page 1 and three on page 2.
constexpr ContentBlock kUpdatesAndUninstall[] = {
    step(1, 1,
         "Automatic update checks start with the app and read the signed feed when due, normally once every 24 "
         "hours. The update prompt shows the release notes and offers to install, skip that version, or remind you "
         "later; Check for Updates checks at once, and the update settings window also offers unattended "
         "installation. Installation waits until scans, recovery, previews, and dialogs have finished."),
    paragraph(1,
              "To roll back your own installation, quit The Kestrune and point ~/.local/lib/thekestrune/current at "
              "the previous version, which updating keeps in ~/.local/lib/thekestrune/versions (in that folder: ln "
              "-sfn versions/PREVIOUS current). For a system-wide package, install the previous package with your "
              "package manager. Launch the app and confirm its version in About; photos already recovered are not "
              "touched."),
    paragraph(2,
              "When its completion record is absent (including after installing an update), the Welcome Tour opens "
              "automatically once, and you can reopen it later from Settings or the Help menu."),
    paragraph(2,
              "To uninstall, finish active work, optionally use Clear Sessions in Settings, and quit. For your own "
              "installation, remove the folder ~/.local/lib/thekestrune, the launcher ~/.local/bin/thekestrune, and "
              "~/.local/share/applications/thekestrune.desktop; for a system-wide installation, remove the package "
              "with your package manager. Recovered photos stay where they were saved."),
    important(2,
              "Never run two installed copies against the same card or saved-session storage. Keep one verified copy "
              "active."),
};

// Steps 1 to 3 fill page 1, and two more pages follow. The escape in the final tip is part of its
// key, so the Guide table entry must contain the same character.
constexpr ContentBlock kTroubleshooting[] = {
    step(1, 1,
         "Read the exact on-screen message and keep it. It tells authorization, card identity, decoder, session, "
         "destination, and write failures apart."),
    step(1, 2,
         "Check the reader cable, the card's lock switch, the destination's availability, and its free space, then "
         "retry only the action the message recommends."),
    step(1, 3,
         "Quit and reopen the app if the decoder is unavailable. Reconnect the same card before retrying a saved "
         "session."),
    paragraph(2,
              "A support request should give the version and build from About, your Linux distribution and its "
              "version, the computer model, the card and reader type, the workflow stage, the exact message, and "
              "whether the failure repeats after reconnecting."),
    important(2,
              "Never erase, repair, or reformat the source card, or keep shooting on it, to troubleshoot. Never "
              "choose that card, or another volume on the same physical device, as the destination."),
    tip(2,
        "Send no photos, file names, EXIF data, card serial numbers, raw sectors, passwords, or administrator "
        "credentials with a support request."),
    paragraph(3,
              "When the file manager shows fewer photos than the app saved and the folder is kept by a sync client, "
              "the client may still be catching up, and file managers hide every name that begins with a dot. This "
              "version keeps recovered photos visible and says so when one ends up hidden anyway."),
    tip(3,
        "Press Ctrl+H in the file manager to show hidden files, whose names begin with a dot. A leftover named "
        ".thekestrune-\u2026.partial is an unfinished copy from an interrupted recovery, not a recovered photo: "
        "recover that photo again instead of renaming it. Showing hidden files changes only what the file manager "
        "displays."),
};

// Three pages of three blocks each, with no steps.
constexpr ContentBlock kWhatsComing[] = {
    paragraph(1,
              "Directory-based undelete has begun: original names, folders, and fragmented photos where the card's "
              "structures still describe them. Still being explored are reassembling fragments that the structures "
              "no longer describe and following deleted files' pieces on FAT32 cards."),
    paragraph(1,
              "Damaged-photo salvage is being explored: the full-size preview inside a damaged RAW file, or a broken "
              "JPEG header rebuilt from another photo by the same camera. A salvaged photo would always be labelled "
              "as such."),
    important(1, "These are plans and honest intent, not a commitment to any date, version, or feature."),
    paragraph(2,
              "Also being explored: broader camera RAW coverage, larger catalogs, and moving more parsing into the "
              "sandboxed decoder."),
    paragraph(2,
              "The update settings window manages signed automatic updates, and a new version becomes available once "
              "it is published to the update service."),
    tip(2,
        "Cards the app could not help with yet can be reported through Support in the About window; real cases "
        "steer this list."),
    paragraph(3,
              "Future work may cover video from camera cards: MP4 and MOV first, while MXF, AVCHD, and other "
              "containers need separate research."),
    paragraph(3,
              "Later research may consider text files and Word documents (DOC and DOCX), separately from the video "
              "work."),
    important(3,
              "These are research directions with no promised support. The current release remains a still-photo "
              "recovery app."),
};

using enum KestruneHelpTopic;

// The order must equal KestruneHelpTopic's enum order, because entry indexes by enum value and
// wellFormed checks that element t holds topic t. kAllTopics is copied from this table, so this is
// also the order allHelpTopics reports and the order ordinalLabel numbers. The escaped character
// in one introduction is part of that key.
constexpr std::array<ContentTopic, 16> kTopics{{
    {safetyFirst, "safety-first", begin, "The two-drive safety rule",
     "The Kestrune separates the card it reads from the storage it writes, protecting the source throughout "
     "recovery.",
     kSafetyFirst},
    {supportedMedia, "supported-media", begin, "Supported photos and limits",
     "The current engine finds supported still-photo signatures across a removable device, including files no "
     "longer listed by its directory.",
     kSupportedMedia},
    {administratorAccess, "administrator-access", begin, "Administrator access",
     "Reading the raw removable device selected for a scan needs administrator authorization unless your account "
     "may already read it.",
     kAdministratorAccess},
    {scanPauseResume, "scan-pause-resume", scan, "Scan, pause, and resume",
     "Scanning is a sequential search. Pause whenever you want to verify, preview, or recover what has already been "
     "found.",
     kScanPauseResume},
    {integrityBadges, "integrity-badges", scan, "Integrity badges",
     "A badge combines the file\u2019s structural ending with a bounded property-level parse performed outside the "
     "main app process.",
     kIntegrityBadges},
    {namesAndFolders, "names-and-folders", scan, "Names, folders, and what was never lost",
     "Before searching by contents, the app reads the card's own directory, so many photos come back with the name "
     "and folder they had.",
     kNamesAndFolders},
    {reviewResults, "review-results", scan, "Find and preview results",
     "Use familiar desktop selection, search, filters, sorting, and Preview to narrow a large catalog before "
     "recovery.",
     kReviewResults},
    {protectiveCopy, "protective-copy", scan, "Protective copies and images",
     "When a card is failing, copy it once to another drive, then scan the copy instead of the card.", kProtectiveCopy},
    {recoverPhotos, "recover-photos", recover, "Recover the photos",
     "Choose or create a folder on different physical storage, choose an organization style, and recover all or "
     "only the selected photos.",
     kRecoverPhotos},
    {savedSessions, "saved-sessions", recover, "Previous scans and Continue",
     "A saved catalog can reopen known results or continue an interrupted scan after the same card is safely "
     "identified again.",
     kSavedSessions},
    {previewStorage, "preview-storage", recover, "Preview cache and storage",
     "Local, bounded preview storage makes revisiting thumbnails and Preview copies faster without writing anything "
     "to the card.",
     kPreviewStorage},
    {accessAndMedia, "access-and-media", solve, "Denied, changed, or failing media",
     "A denial, disconnect, remount, identity change, or unreadable region stops the affected operation instead of "
     "weakening a safety check.",
     kAccessAndMedia},
    {privacy, "privacy", solve, "Privacy and offline work",
     "Photo bytes stay on this computer unless you deliberately recover them to storage you chose. The app does not "
     "upload them.",
     kPrivacy},
    {updatesAndUninstall, "updates-and-uninstall", solve, "Update, roll back, or uninstall",
     "Finish active work first, keep a known-good installer, and confirm the installed version whenever you replace "
     "or remove the app.",
     kUpdatesAndUninstall},
    {troubleshooting, "troubleshooting", solve, "Troubleshooting and support",
     "Start with the exact on-screen message, the connection, and the installed version. Most safe refusals "
     "identify what must be corrected.",
     kTroubleshooting},
    {whatsComing, "whats-coming", solve, "What's coming",
     "A look at what is being explored next. These are plans and honest intent, not promises or dates.", kWhatsComing},
}};

// The shape every reader relies on: topics in case order, sections in runs, pages numbered from
// 1 without gaps and holding one to three blocks, steps numbered from 1 across a topic's pages.
constexpr bool wellFormed() {
  // For each topic, this checks its position against its enum value and its section against the
  // previous topic's. It then walks the topic's blocks, tracking the current page, how many blocks
  // it holds so far, and the number the next step must carry.
  for (std::size_t t = 0; t < kTopics.size(); ++t) {
    const ContentTopic& topic = kTopics[t];
    // entry() indexes kTopics by enum value, so this check is what makes entry(topic).topic equal
    // topic. A value-initialized trailing element also fails here, because it has topic 0 at a
    // nonzero index.
    if (static_cast<std::size_t>(topic.topic) != t) return false;
    // Sections are compared by enum value. Equal neighbours pass, while, for example, a scan topic
    // placed after a recover topic fails.
    if (t > 0 && topic.section < kTopics[t - 1].section) return false;
    // A topic with no blocks would give pages() nothing to return, so it fails here. Requiring the
    // first block to be on page 1 means that block never takes the page + 1 branch below.
    if (topic.blocks.empty() || topic.blocks.front().page != 1) return false;
    int page = 1;
    int blocksOnPage = 0;
    // Reset per topic only, not per page, so step numbering carries across page breaks.
    int nextStep = 1;
    for (const ContentBlock& block : topic.blocks) {
      // A block may stay on the current page or move exactly one page forward. In kProtectiveCopy,
      // the blocks on pages 1, 1, 1, 2 pass, and the fourth resets the count. A jump from page 1
      // to page 3, or a step back from 2 to 1, reaches the else branch and fails.
      if (block.page == page + 1) {
        page += 1;
        blocksOnPage = 0;
      } else if (block.page != page) {
        return false;
      }
      // The pre-increment counts this block before comparing, so the fourth block on the same page
      // fails.
      if (++blocksOnPage > 3) return false;
      // Every key becomes both a table lookup and part of an id, so each block must have text.
      if (block.key.empty()) return false;
      // Steps must count up by one across the whole topic. In kProtectiveCopy, step 3 on page 2
      // passes because nextStep reached 3 after page 1's steps 1 and 2. A repeated or skipped
      // number fails, and so does a non-step block with a nonzero number.
      if (block.look == Look::step) {
        if (block.stepNumber != nextStep) return false;
        nextStep += 1;
      } else if (block.stepNumber != 0) {
        return false;
      }
    }
  }
  // Makes kSections safe to index by enum value in rawValue and title.
  for (std::size_t s = 0; s < kSections.size(); ++s) {
    if (static_cast<std::size_t>(kSections[s].section) != s) return false;
  }
  return true;
}
// Evaluated at compile time, so an edit that breaks the tables' shape stops the build. The
// functions below rely on these guarantees and do not check them again at run time.
static_assert(wellFormed(), "the guide's content breaks its shape");

// All visible text passes through here. The English key is looked up in the guide table of L10n,
// and the result is whatever that table holds for the key.
std::string lookup(std::string_view key) { return L10n::string(key, L10n::Table::guide); }

// Indexes by enum value; the correspondence between index and topic is the one wellFormed proves
// for every element of kTopics.
const ContentTopic& entry(KestruneHelpTopic topic) { return kTopics[static_cast<std::size_t>(topic)]; }

// Shared by paragraph, tip and important. The id is the kind prefix followed by the whole English
// key, for example "tip-" plus the tip's text. The text is the key's Guide table entry.
KestruneHelpBlock makeBlock(std::string_view prefix, KestruneHelpBlock::Kind kind, std::string_view key) {
  return {std::string(prefix) + std::string(key), kind, lookup(key)};
}

// Converts a table block through the public factories, so blocks built from the tables get exactly
// the same ids as blocks any other caller builds with those factories.
KestruneHelpBlock makeBlock(const ContentBlock& block) {
  switch (block.look) {
    case Look::step:
      // wellFormed has already checked stepNumber, so the numbers shown run 1, 2, 3 across the
      // topic.
      return KestruneHelpBlock::step(block.stepNumber, block.key);
    case Look::paragraph:
      return KestruneHelpBlock::paragraph(block.key);
    case Look::tip:
      return KestruneHelpBlock::tip(block.key);
    case Look::important:
      return KestruneHelpBlock::important(block.key);
  }
  // Reached only if look holds a value outside its four enumerators; such a block is shown as a
  // paragraph.
  return KestruneHelpBlock::paragraph(block.key);
}

// Built at compile time by copying each kTopics element's topic, so the list follows table order,
// which wellFormed proves is enum order. Its length is written as 16, the same as kTopics.
constexpr std::array<KestruneHelpTopic, 16> kAllTopics = [] {
  std::array<KestruneHelpTopic, 16> topics{};
  for (std::size_t i = 0; i < kTopics.size(); ++i) topics[i] = kTopics[i].topic;
  return topics;
}();

// The four sections in the same order as kSections; allHelpSections returns this list.
constexpr std::array<KestruneHelpSection, 4> kAllSections{begin, scan, recover, solve};

}  // namespace

// The number is part of the id, so step(2, 3, text) produces "step-3-" followed by the text. The
// same text at two step numbers therefore gets two ids, while the page number plays no part in the
// id.
KestruneHelpBlock KestruneHelpBlock::step(int number, std::string_view key) {
  return {"step-" + std::to_string(number) + "-" + std::string(key), Step{number}, lookup(key)};
}

// The id becomes "paragraph-" plus the English key, and the text comes from the Guide table.
KestruneHelpBlock KestruneHelpBlock::paragraph(std::string_view key) {
  return makeBlock("paragraph-", Paragraph{}, key);
}

// The id becomes "tip-" plus the English key.
KestruneHelpBlock KestruneHelpBlock::tip(std::string_view key) { return makeBlock("tip-", Tip{}, key); }

// The id becomes "important-" plus the English key.
KestruneHelpBlock KestruneHelpBlock::important(std::string_view key) {
  return makeBlock("important-", Important{}, key);
}

// The span views a namespace-scope constexpr array, so it stays valid after the call returns.
std::span<const KestruneHelpSection> allHelpSections() { return kAllSections; }

// Indexes kSections by enum value, which wellFormed's section loop makes valid; for example,
// recover yields "recover".
std::string_view rawValue(KestruneHelpSection section) { return kSections[static_cast<std::size_t>(section)].id; }

// Inverse of rawValue. It compares exactly and case-sensitively against each id in kSections
// order, so "Recover" or any unknown string returns nullopt.
std::optional<KestruneHelpSection> helpSectionFromRawValue(std::string_view raw) {
  for (const ContentSection& section : kSections) {
    if (section.id == raw) return section.section;
  }
  return std::nullopt;
}

// Looks up the section's English title key, so scan returns the Guide table's text for "Scan and
// review".
std::string title(KestruneHelpSection section) { return lookup(kSections[static_cast<std::size_t>(section)].title); }

// Topics come back in table order, the same order as the enum and the ordinal labels.
std::span<const KestruneHelpTopic> allHelpTopics() { return kAllTopics; }

// Returns the topic's id, for example "safety-first" for safetyFirst.
std::string_view rawValue(KestruneHelpTopic topic) { return entry(topic).id; }

// Scans the sixteen topics in table order and returns the first whose id equals raw exactly.
// Anything else yields nullopt, so callers must handle ids the table does not hold.
std::optional<KestruneHelpTopic> helpTopicFromRawValue(std::string_view raw) {
  for (const ContentTopic& topic : kTopics) {
    if (topic.id == raw) return topic.topic;
  }
  return std::nullopt;
}

// Reads the section from the topic's table entry.
KestruneHelpSection section(KestruneHelpTopic topic) { return entry(topic).section; }

// Builds a two-digit label from the topic's position in the enum. safetyFirst, with value 0, gives
// "01", and whatsComing, with value 15, gives "16". The leading zero is added only up to 9, so a
// position of 100 or more would show all its digits.
std::string ordinalLabel(KestruneHelpTopic topic) {
  const int position = static_cast<int>(topic) + 1;
  // The conditional yields a string literal, and adding the std::string from to_string selects the
  // const char* plus string overload, so the whole expression is a std::string.
  return (position <= 9 ? "0" : "") + std::to_string(position);
}

// Looks up the topic's English title key, for example "Integrity badges" for integrityBadges.
std::string title(KestruneHelpTopic topic) { return lookup(entry(topic).title); }

// Same lookup path as the title, applied to the introduction key.
std::string introduction(KestruneHelpTopic topic) { return lookup(entry(topic).introduction); }

// Groups the topic's blocks into pages. wellFormed proves pages run 1, 2, 3 without gaps, so a
// block opens a new page exactly when its page number is larger than the page count so far, and
// back() is always the page that block belongs to. For example, kSafetyFirst yields three pages
// holding two, three and one blocks.
std::vector<KestruneHelpPage> pages(KestruneHelpTopic topic) {
  const ContentTopic& content = entry(topic);
  std::vector<KestruneHelpPage> result;
  for (const ContentBlock& block : content.blocks) {
    // The first block is on page 1 while result is still empty, so a page is always pushed before
    // back() is used.
    if (static_cast<int>(result.size()) < block.page) {
      // New page whose id is the topic id, a dash and the page number, for example
      // "review-results-4", starting with an empty block list.
      result.push_back({std::string(content.id) + "-" + std::to_string(block.page), {}});
    }
    // Each call converts every block again through makeBlock, so the returned pages carry whatever
    // the Guide table holds at the time of the call.
    result.back().blocks.push_back(makeBlock(block));
  }
  return result;
}

}  // namespace kestrune
