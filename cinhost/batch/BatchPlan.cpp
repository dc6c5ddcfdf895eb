// The plan of a batch: every input and output name, made and checked
// before any work.
#include "cinhost/batch/Batch.h"
#include "cinhost/batch/FrameChunk.h"
#include "cinhost/platform/Platform.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "cinhost/messages/Quoted.h"

namespace cinhost {
namespace fs = std::filesystem;

namespace {

// Turns the inputs, output and options of a call into a BatchPlan, or throws a BatchError before
// any frame is converted. isBatch tells whether the call takes a batch form; planBatch then
// settles what the output is (a pattern, standard output, a folder or one name), has expandInputs
// turn the inputs into a flat list of files, and pairs each file with its output. The plan's
// inputs and outputs run in step by index, and runBatch looks both up by the same frame index.
bool endsWithSeparator(const std::string &name)
{
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The folder form: a name ending in a separator, or an existing folder for
// several inputs or with --to (without either, one input and an existing
// folder is the one-file form, refused as it always was).
bool isFolderTarget(const std::vector<std::string> &inputs, const std::string &output, const BatchOptions &options)
{
    std::error_code error;
    // The separator is tested first, so out/ counts as a folder even before it exists. With an
    // error code, is_directory answers false for a missing or unreadable path instead of throwing.
    return endsWithSeparator(output) ||
           ((inputs.size() > 1 || options.to != Kind::Unknown) && fs::is_directory(filePath(output), error));
}

std::string fileNameOf(const std::string &path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string withExtension(const std::string &path, Kind kind)
{
    std::string name = fileNameOf(path);
    const size_t dot = name.rfind('.');
    // A leading dot does not start an extension: .cin keeps its whole name, while shot.0001.cin is
    // cut to shot.0001. The dot is cut too, so extensionOf has to supply the new one.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name + extensionOf(kind);
}

// Does not return, so the code after a call may rely on the refused condition being false.
void refuse(const std::string &message)
{
    throw BatchError{message, true};
}

void checkConversion(const std::string &in, const std::string &out)
{
    if (const std::string problem = conversionProblem(in, out); !problem.empty()) refuse(problem);
}

} // namespace

// Keeps the order of the inputs: a plain name gives one file, a pattern gives its frames in
// ascending order. The chunk is cut last, from the whole list, so tasks that see the same files
// get chunks that neither overlap nor leave gaps.
std::vector<InputFile> expandInputs(const std::vector<std::string> &inputs, const BatchOptions &options)
{
    std::vector<int64_t> listed;
    std::string problem;
    if (options.hasFrames && !parseFrameList(options.frames, listed, problem)) refuse(problem);
    FrameChunk chunk;
    if (options.hasChunk && !parseFrameChunk(options.chunk, chunk, problem)) refuse(problem);
    std::vector<InputFile> files;
    bool anyPattern = false;
    for (const std::string &input : inputs) {
        if (!looksLikePattern(input)) {
            files.push_back({input, false});
            continue;
        }
        FramePattern pattern;
        if (!parseFramePattern(input, pattern, problem)) refuse(problem);
        anyPattern = true;
        // Listed frames are taken as given, without a look at the disk; the folder is searched
        // only when there is no --frames.
        const std::vector<int64_t> frames = options.hasFrames ? listed : framesOnDisk(pattern);
        if (frames.empty())
            throw BatchError{"cinhost: " + quoted(input, Quoting::Name) + ": no file matches the frame pattern", false};
        // Tested before the names are built, and against the files gathered so far: patterns of
        // 600000 and 500000 frames are refused together, though each alone would pass.
        if (files.size() + frames.size() > kMostFrames)
            refuse(quoted(input, Quoting::Name) + ": more than " + std::to_string(kMostFrames) + " files in one call");
        for (const int64_t frame : frames) files.push_back({frameName(pattern, frame), true, frame});
    }
    if (options.hasFrames && !anyPattern) refuse("--frames needs an input pattern (%d, %0Nd or #)");
    if (options.hasChunk) {
        const ChunkBounds bounds = chunkBounds(files.size(), chunk);
        // The tail goes first, because erasing the front would shift the position that bounds.end
        // refers to. With 10 files, chunk 1/4 has the bounds 3 and 6: files 6 to 9 go, then 0 to
        // 2, and 3 to 5 stay. With more chunks than files, some end up empty.
        files.erase(files.begin() + (std::ptrdiff_t)bounds.end, files.end());
        files.erase(files.begin(), files.begin() + (std::ptrdiff_t)bounds.first);
    }
    return files;
}

// Needs at least one input, since front() is read when the earlier tests fail. The folder lookup
// on disk comes last, when the names and options alone have not decided.
bool isBatch(const std::vector<std::string> &inputs, const std::string &output, const BatchOptions &options)
{
    return output == "-" || inputs.size() > 1 || options.hasFrames || options.hasChunk || looksLikePattern(output) ||
           looksLikePattern(inputs.front()) || isFolderTarget(inputs, output, options);
}

BatchPlan planBatch(const std::vector<std::string> &inputs, const std::string &output, const BatchOptions &options)
{
    BatchPlan plan;
    const bool outputPattern = output != "-" && looksLikePattern(output);
    const bool intoFolder = !outputPattern && output != "-" && isFolderTarget(inputs, output, options);
    FramePattern outPattern;
    std::string problem;
    if (outputPattern) {
        if (!parseFramePattern(output, outPattern, problem)) refuse(problem);
        // Output frames take their numbers from the input frames, so a plain name has none to give
        // and two patterns could give the same one twice.
        if (inputs.size() != 1 || !looksLikePattern(inputs[0]))
            refuse(quoted(output, Quoting::Name) + ": an output pattern takes one input pattern");
        if (options.to != Kind::Unknown && options.to != kindOf(output))
            refuse("--to does not match the extension of " + quoted(output, Quoting::Name));
    } else if (output == "-") {
        if (options.to != Kind::Png && options.to != Kind::Ppm) refuse("output - needs --to ppm or --to png");
        if (options.skipExisting) refuse("--skip-existing does not go with output -");
    } else if (intoFolder) {
        if (options.to == Kind::Unknown)
            refuse("writing into the folder " + quoted(output, Quoting::Name) + " needs --to png, ppm or cin");
    } else if (inputs.size() > 1) {
        // Reached only when the output is neither a pattern, standard output nor a folder, so the
        // inputs would all land on one name.
        refuse("several inputs go into a folder: an existing one, or a name ending in /");
    } else if (looksLikePattern(inputs[0])) {
        refuse(quoted(output, Quoting::Name) + ": the output of the pattern " + quoted(inputs[0], Quoting::Name) +
               " needs a frame field too (%d, %0Nd or #)");
    } else if (options.to != Kind::Unknown && options.to != kindOf(output)) {
        refuse("--to does not match the extension of " + quoted(output, Quoting::Name));
    }

    const std::vector<InputFile> files = expandInputs(inputs, options);
    // Frames of a pattern, also when their chunk is empty.
    plan.sequence = std::any_of(inputs.begin(), inputs.end(), looksLikePattern);
    // Frame numbers are recorded only when one pattern supplied them all. They then run in step
    // with plan.inputs, and rerunAdvice can offer the unsent ones as a --frames list.
    const bool onePattern = inputs.size() == 1 && looksLikePattern(inputs[0]);
    std::unordered_map<std::string, size_t> writers;
    for (const InputFile &file : files) {
        std::string out;
        if (outputPattern) {
            out = frameName(outPattern, file.frame);
        } else if (output == "-") {
            // There is no output name to check here, so "-" with the wanted extension stands in
            // for one; out itself stays empty.
            checkConversion(file.name, std::string("-") + extensionOf(options.to));
        } else if (intoFolder) {
            // Only the file name of the input is kept, so a/x.cin and b/x.cin both become x.png in
            // the folder; the writers map below catches that.
            out = (filePath(output) / filePath(withExtension(file.name, options.to))).string();
        } else {
            out = output;
        }
        if (!out.empty()) {
            checkConversion(file.name, out);
            // The index stored is the one this file gets when it is pushed below, so on a clash
            // where->second leads back to the earlier input.
            const auto [where, added] = writers.emplace(out, plan.inputs.size());
            if (!added)
                refuse(quoted(plan.inputs[where->second], Quoting::Name) + " and " + quoted(file.name, Quoting::Name) +
                       " would both write " + quoted(out, Quoting::Name));
        }
        plan.inputs.push_back(file.name);
        plan.outputs.push_back(out);
        if (onePattern) plan.frames.push_back(file.frame);
    }
    plan.toStandardOutput = output == "-";
    // The folder that the outputs go to is made when it is new.
    std::error_code error;
    // For renders/shot.%04d.png this is renders; for a bare shot.%04d.png it is empty and there is
    // nothing to make. The plan only records the folder, and runBatch creates it.
    const fs::path folder = outputPattern ? filePath(output).parent_path() : filePath(output);
    if ((outputPattern || intoFolder) && !folder.empty() && !fs::is_directory(folder, error))
        plan.folderToMake = folder.string();
    return plan;
}

} // namespace cinhost
