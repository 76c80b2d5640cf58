// The assistant's readers of the user's words without a window: the
// spoken-phrase repair, the compiled answers, the tools a text names and the
// run settings of a conversation.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "assistant/request_intents.h"
#include "assistant/spoken_phrase.h"
#include "assistant/system_prompt.h"

using namespace tarvik;

namespace {

// Which compiled answer a text is: the entry whose answer starts with `opening`.
struct AnswerCase {
    const char* message;
    const char* opening; // nullptr: no compiled answer
};

// Runs a conversation in which the user speaks every message, with no assistant reply in between,
// through tarvikAIRunOptions and returns the resulting options.
QJsonObject optionsOf(const QStringList& userMessages)
{
    // The two lists are parallel: the role at an index belongs to the text at the same index, so
    // both grow together in the loop.
    QStringList roles;
    QStringList contents;
    for (const QString& m : userMessages) {
        roles << QStringLiteral("user");
        contents << m;
    }
    return tarvikAIRunOptions(roles, contents);
}

} // namespace

// Pins what the repair changes and what it leaves alone. Words close to the vocabulary are
// replaced by its lower-case spelling, while a phrase that is already right keeps its capitals.
TEST(AssistantSpokenPhrase, RepairsMisheardVocabularyOnly)
{
    // In "Show the Canopy Hight Model" only the repaired term turns lower case; "Show the" stays
    // as typed. "canopco over" is mended across a misplaced word break: canopco is two edits from
    // canopy, over is one from cover. Runs of spaces and tabs shrink to one space and the ends are
    // trimmed, but a text of blanks alone comes back unchanged.
    const struct {
        const char* spoken;
        const char* expected;
    } cases[] = {
        {"show the canopy hight model", "show the canopy height model"},
        {"open tarvikflw", "open tarvikflow"},
        {"flo", "flo"},
        {"chn", "chn"},
        {"Canopy Height Model", "Canopy Height Model"},
        {"Show the Canopy Hight Model", "Show the canopy height model"},
        {"", ""},
        {"   ", "   "},
        {"a   b", "a b"},
        {"  run\tthe  catalgo ", "run the catalog"},
        {"can you compute canopco over for me?", "can you compute canopy cover for me?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarvikNormaliseSpokenPhrase(QString::fromUtf8(c.spoken)), QString::fromUtf8(c.expected))
            << c.spoken;

    // Three edits: k becomes s, e becomes i, and g is appended.
    EXPECT_EQ(tarvikEditDistance(QStringLiteral("kitten"), QStringLiteral("sitting")), 3);
    // Against an empty string the distance is the length of the other one.
    EXPECT_EQ(tarvikEditDistance(QString(), QStringLiteral("abc")), 3);
    // The distance is case-sensitive, so C against c costs one substitution. A caller that wants
    // case ignored has to fold it first.
    EXPECT_EQ(tarvikEditDistance(QStringLiteral("Chm"), QStringLiteral("chm")), 1);
    // Four- and five-letter words allow one edit, longer ones two.
    EXPECT_TRUE(tarvikSpokenWordMatches(QStringLiteral("covr"), QStringLiteral("cover")));
    // Two letters are missing, o and e, which is one more than a five-letter word allows.
    EXPECT_FALSE(tarvikSpokenWordMatches(QStringLiteral("cvr"), QStringLiteral("cover")));
    // The length is right, but both vowels differ, so this is two edits as well.
    EXPECT_FALSE(tarvikSpokenWordMatches(QStringLiteral("cavar"), QStringLiteral("cover")));
    // The swapped letters count as two substitutions, which a six-letter word still allows.
    EXPECT_TRUE(tarvikSpokenWordMatches(QStringLiteral("hieght"), QStringLiteral("height")));
    // One substitution apart, yet refused: three-letter words get no tolerance, which is why "chn"
    // passes through the phrase table above untouched.
    EXPECT_FALSE(tarvikSpokenWordMatches(QStringLiteral("chn"), QStringLiteral("chm")));
}

// When several keywords fit, the longest decides: "what is canopy height and cover?" also contains
// "canopy height", but gets the answer for both. A keyword alone is not enough: "chm?" is answered
// and "chm" is not. The misheard "Canopco over" still finds the canopy cover answer.
TEST(AssistantIntents, CompiledAnswersTakeTheLongestKeyword)
{
    const AnswerCase cases[] = {
        {"can you compute tree height for me?", "Tree height comes from the tree products"},
        {"what does the canopy height model produce?", "Canopy height in Tarvik is the CHM"},
        {"How do I calculate canopy cover?", "Canopy cover is the share of first returns"},
        {"What does Grid Metrics produce?", "Grid Metrics summarises the cloud cell by cell"},
        {"What is a CHM?", "Canopy height in Tarvik is the CHM"},
        {"what tools are available", "Tarvik covers terrain"},
        {"Can you compute Canopco over for me?", "Canopy cover is the share of first returns"},
        {"chm?", "Canopy height in Tarvik is the CHM"},
        {"what is canopy height and cover?", "Both come from the normalized cloud."},
        {"Run ground filtering on this file", nullptr},
        {"chm", nullptr},
        {"create a dtm", nullptr},
        {"what is the weather like?", nullptr},
    };
    // Only the opening of an answer is compared, so the rest of its wording can change without
    // touching this table.
    for (const AnswerCase& c : cases) {
        const QString answer = tarvikAICompiledAnswer(QString::fromUtf8(c.message));
        // The nullptr rows need their own branch: turned into an empty prefix, they would match
        // whatever answer came back, and a command answered by mistake would go unnoticed.
        if (c.opening)
            EXPECT_TRUE(answer.startsWith(QString::fromUtf8(c.opening))) << c.message << " -> " << answer.toStdString();
        else
            EXPECT_TRUE(answer.isEmpty()) << c.message << " -> " << answer.toStdString();
    }
    EXPECT_TRUE(tarvikAICompiledAnswer(QStringLiteral("what tools are available")).contains("Voxel Metrics"));
    EXPECT_TRUE(tarvikAICompiledAnswer(QStringLiteral("what is mcp?")).contains("Tarvik --mcp"));

    // A question is recognised by its wording too; this one has no question mark.
    EXPECT_TRUE(tarvikAIIsQuestion(QStringLiteral("what tools are available")));
    EXPECT_FALSE(tarvikAIIsQuestion(QStringLiteral("run ground filtering on this file")));
    // An explicit request asks for something to be computed. Asking what a thing is does not
    // count, nor does a polite wish to see a product, as the next two lines show.
    EXPECT_TRUE(tarvikAIIsExplicitRequest(QStringLiteral("can you compute canopy cover for me?")));
    EXPECT_FALSE(tarvikAIIsExplicitRequest(QStringLiteral("what is canopy cover?")));
    EXPECT_FALSE(tarvikAIIsExplicitRequest(QStringLiteral("please show the dtm")));
}

// Tools come back in the order of the tool table, not in the order the user named them: "CHM then
// ground filter" gives Ground Filtering first.
TEST(AssistantIntents, ToolsNamedInTableOrder)
{
    // "classification" alone does not settle the tool: next to "ground", before or after it, it
    // means Ground Filtering and not Classification. Canopy cover belongs to Grid Metrics, so
    // naming both yields one entry. In the last row neither the plural "slopes" nor the "tri"
    // inside "district" names a tool.
    const struct {
        const char* text;
        QStringList tools;
    } cases[] = {
        {"run ground filtering, DTM, height normalization and CHM",
         {"Ground Filtering", "DTM", "Height Normalization", "CHM"}},
        {"CHM then ground filter", {"Ground Filtering", "CHM"}},
        {"Can you compute canopy height for me?", {"CHM"}},
        {"ground classification", {"Ground Filtering"}},
        {"vegetation classification", {"Classification"}},
        {"classificação do solo", {}},
        {"classification of the ground", {"Ground Filtering"}},
        {"I want to run the countours", {"Contours"}},
        {"normalizar a nuvem", {"Height Normalization"}},
        {"canopy cover and grid metrics", {"Grid Metrics"}},
        {"slope, aspect, hillshade and tri", {"Hillshade", "Slope", "Aspect", "TRI"}},
        {"the slopes of the district", {}},
    };
    // List equality covers order and duplicates as well as content, so a tool reported twice fails
    // the row.
    for (const auto& c : cases)
        EXPECT_EQ(tarvikAIToolsFromText(QString::fromUtf8(c.text)), c.tools) << c.text;
    EXPECT_EQ(tarvikAIToolsFromMessage(QStringLiteral("Can you compute tree height for me?")),
              QStringList{"Individual Tree Detection & Extraction"});
    // The phrase is found in the reversed word order too, and it adds its tool to the CHM instead
    // of replacing it.
    EXPECT_EQ(tarvikAIToolsFromMessage(QStringLiteral("CHM and the height of trees")),
              (QStringList{"CHM", "Individual Tree Detection & Extraction"}));
}

// The context starts at the latest user message that names a tool. Here the last message names
// none, so the reader steps back to the contours request and ignores what came before it.
TEST(AssistantIntents, RunOptionsComeFromTheRequestThatNamedTheTools)
{
    const QStringList roles{"user", "assistant", "user", "assistant", "user"};
    const QStringList contents{"Create a CHM with tile size 250", "Which settings?", "I want to run the countours",
                               "What interval?", "Show the parameters and run it"};
    const QJsonObject options = tarvikAIRunOptions(roles, contents);
    // The misspelt "countours" still resolves to the tool's proper name.
    EXPECT_EQ(options.value("tools").toString(), QStringLiteral("Contours"));
    // The older CHM request and its tile size are outside the context.
    EXPECT_EQ(options.value("tile_size_m").toDouble(), 300.0);
    // Checks the serialised form as well: the tools are a single string under the key, not a JSON
    // array.
    EXPECT_TRUE(QJsonDocument(options).toJson(QJsonDocument::Compact).contains(R"("tools":"Contours")"));

    // A user who only confirmed takes the tools of the assistant's reply.
    const QJsonObject confirmed = tarvikAIRunOptions({"user", "assistant", "user"},
                                                     {"make my terrain in catalog", "I will run Ground Filtering and DTM.",
                                                      "yes"});
    // Several tools are joined by a comma without a space.
    EXPECT_EQ(confirmed.value("tools").toString(), QStringLiteral("Ground Filtering,DTM"));
    // Only the user's first message mentions the catalog, so that message still counts although
    // the tools came from the assistant's reply.
    EXPECT_TRUE(confirmed.value("catalog").toBool());

    // An empty conversation still yields a full set of defaults. A missing number would read as 0,
    // so the checks on the four numbers prove that the keys are written.
    const QJsonObject empty = tarvikAIRunOptions({}, {});
    EXPECT_EQ(empty.value("tools").toString(), QString());
    EXPECT_FALSE(empty.value("catalog").toBool());
    EXPECT_FALSE(empty.value("standalone").toBool());
    EXPECT_FALSE(empty.value("load_final_products").toBool());
    EXPECT_EQ(empty.value("tile_size_m").toDouble(), 300.0);
    EXPECT_EQ(empty.value("buffer_m").toDouble(), 25.0);
    EXPECT_EQ(empty.value("dtm_resolution").toDouble(), 1.0);
    EXPECT_EQ(empty.value("dtm_tin_max_edge").toDouble(), 8.0);
}

// Each number has to be tied to the words around it. A row whose text does not mention a setting
// expects its default: tile 300, buffer 25, resolution 1 and TIN edge 8.
TEST(AssistantIntents, RunNumbersKeepToTheirOwnWords)
{
    // In the second row the correction names no tool, so it stays in the context of the first
    // message, and its 400 replaces 250 because the later value wins.
    const struct {
        QStringList messages;
        double tile, buffer, resolution, tinEdge;
    } cases[] = {
        {{"run the DTM with tile size 250"}, 250, 25, 1, 8},
        {{"DTM in catalog, tile size 250", "no, tile size 400"}, 400, 25, 1, 8},
        {{"DTM with tiles of 300 m"}, 300, 25, 1, 8},
        {{"DTM, use 250 m tiles with a buffer of 15 m"}, 250, 15, 1, 8},
        // The buffer's number is no tile size, and a number before "buffer" is one.
        {{"Configure Ground Filtering and DTM in Catalog with 300 m tiles and a 10 m buffer. Load final products."},
         300, 10, 1, 8},
        {{"DTM in catalog with 200-m tiles"}, 200, 25, 1, 8},
        // "tin" inside "existing" is no TIN edge.
        {{"run the DTM on the existing workflow with 300 m tiles"}, 300, 25, 1, 8},
        {{"DTM with TIN max edge 12 and resolution 0.5"}, 300, 25, 0.5, 12},
        {{"DTM with maximum triangle 6 m"}, 300, 25, 1, 6},
        // A CHM's resolution is not the DTM's.
        {{"DTM and CHM, CHM resolution 0.5 m"}, 300, 25, 1, 8},
        {{"DTM resolution 2 m and CHM resolution 0.5 m"}, 300, 25, 2, 8},
    };
    for (const auto& c : cases) {
        const QJsonObject o = optionsOf(c.messages);
        const std::string label = c.messages.join(" / ").toStdString();
        EXPECT_EQ(o.value("tile_size_m").toDouble(), c.tile) << label;
        EXPECT_EQ(o.value("buffer_m").toDouble(), c.buffer) << label;
        // In the last row the DTM keeps 2 although 0.5 follows later in the text, because that
        // number belongs to the CHM.
        EXPECT_EQ(o.value("dtm_resolution").toDouble(), c.resolution) << label;
        // "maximum triangle" is another wording for this edge. A loose match on "tin" inside
        // "existing" could take the 300 of the tiles instead.
        EXPECT_EQ(o.value("dtm_tin_max_edge").toDouble(), c.tinEdge) << label;
    }
    // The three flags are independent: catalog and standalone can both be set by one message.
    const QJsonObject flags = optionsOf({"Configure Ground Filtering and DTM in Catalog as standalone. Load final "
                                         "products."});
    EXPECT_TRUE(flags.value("catalog").toBool());
    EXPECT_TRUE(flags.value("standalone").toBool());
    EXPECT_TRUE(flags.value("load_final_products").toBool());
    // The Portuguese wording sets the same flag.
    EXPECT_TRUE(optionsOf({"CHM, mostrar produto final"}).value("load_final_products").toBool());

    // The last match wins, so 7 is returned and not 5. The number is read from the pattern's
    // capture group.
    EXPECT_EQ(tarvikAILastNumber(QStringLiteral("buffer 5, buffer 7"), QStringLiteral("buffer ([0-9]+)"), 25), 7.0);
    // Without a match the third argument comes back as the fallback.
    EXPECT_EQ(tarvikAILastNumber(QStringLiteral("no number"), QStringLiteral("buffer ([0-9]+)"), 25), 25.0);
}

// Unlike the run options, these settings are not cut off at the latest request that names a tool:
// a CHM resolution of 0.5 survives a later message about the DTM.
TEST(AssistantIntents, ChmSettingsFromTheWholeConversation)
{
    // The subcircle selects the method. Not mentioned gives pitfree with 0.15, a positive value
    // gives p2r-subcircle, and an explicit 0 gives plain p2r, so zero must not be treated as
    // absent. A resolution of 50 is not accepted and falls back to 1.
    const struct {
        QStringList messages;
        const char* method;
        double subcircle, resolution;
    } cases[] = {
        {{}, "pitfree", 0.15, 1},
        {{"CHM with subcircle 0.3"}, "p2r-subcircle", 0.3, 1},
        {{"CHM with subcircle 0"}, "p2r", 0, 1},
        {{"CHM resolution 50"}, "pitfree", 0.15, 1},
        {{"CHM resolution 0.5 m", "subcircle of 0.2 please"}, "p2r-subcircle", 0.2, 0.5},
        {{"CHM resolution 0.5 m", "DTM resolution 2 m"}, "pitfree", 0.15, 0.5},
    };
    for (const auto& c : cases) {
        QStringList roles;
        // One role per message keeps the lists parallel; the first row passes two empty lists.
        for (qsizetype i = 0; i < c.messages.size(); ++i)
            roles << QStringLiteral("user");
        const QJsonObject s = tarvikAIRunSettings(roles, c.messages);
        const std::string label = c.messages.join(" / ").toStdString();
        EXPECT_EQ(s.value("chm_method").toString(), QString::fromLatin1(c.method)) << label;
        // Values such as 0.15 have no exact binary form, so this exact comparison holds only while
        // they are kept as doubles and not passed through float.
        EXPECT_EQ(s.value("subcircle").toDouble(), c.subcircle) << label;
        EXPECT_EQ(s.value("chm_resolution").toDouble(), c.resolution) << label;
        // From here on the values are the same for every row, whatever the conversation says.
        EXPECT_EQ(s.value("ground_method").toInt(), 0);
        EXPECT_EQ(s.value("ground_resolution").toDouble(), 20.0);
        EXPECT_EQ(s.value("dtm_method").toInt(), 4);
        // Stays 1 even in the row that asks for a DTM resolution of 2 m; a DTM resolution from the
        // text is read by tarvikAIRunOptions.
        EXPECT_EQ(s.value("dtm_resolution").toDouble(), 1.0);
        EXPECT_EQ(s.value("normalization_method").toInt(), 0);
    }
}

TEST(AssistantPrompt, FixedTextsCarryTheLinesOthersRelyOn)
{
    const QString behaviour = tarvikAIBehaviourText();
    const QString registry = tarvikAIToolRegistryText();
    EXPECT_TRUE(behaviour.startsWith(
        QStringLiteral("You are TarvikAI, the agentic scientific assistant embedded in Tarvik.")));
    // Each entry must occur word for word, including case. The list of allowed names is one entry
    // made of adjacent literals, so adding, renaming or reordering an action in the prompt means
    // changing it here too.
    for (const char* line :
         {"run_standalone", "Always converse in English", "Did you mean Contours?", "Tree height is a tree-product output",
          "Canonical syntax, on its own line: [[ACTION:name {json}]]",
          "Allowed names: open_tarvikflow, configure_tarvikflow, configure_full_pipeline, run_tarvikflow, run_catalog, "
          "open_tool, run_tool, run_standalone, show_3d, show_2d.",
          "PTD means Progressive TIN Densification in this application.",
          "Never expose ACTION syntax in normal prose. Never invent unsupported actions."})
        EXPECT_TRUE(behaviour.contains(QString::fromUtf8(line))) << line;
    EXPECT_TRUE(registry.startsWith(
        QStringLiteral("BRENNIC AUTHORITATIVE TOOL REGISTRY (derived from this source build)")));
    for (const char* line :
         {"TOOL OUTPUTS",
          "Tree height, crown base height, crown radius and crown volume therefore come from the tree products, never "
          "from the CHM.",
          "Do not expand PTD as Point-Terrain Decomposition.",
          "Never invent a Tarvik tool, method, parameter, default, dataset statistic, output, or completed result.",
          "SCIENTIFIC CAPABILITY BOUNDARIES (override prior assistant replies)",
          "BRENNIC DATA-DRIVEN PARAMETER RECOMMENDATION GUIDE", "ANSWERING POLICY"})
        EXPECT_TRUE(registry.contains(QString::fromUtf8(line))) << line;
}

TEST(AssistantPrompt, ContextLinesFollowTheProjectState)
{
    TarvikAIProjectFacts facts;
    facts.hasScene = true;
    facts.files = 2;
    // The density uses this count, not the resident one: 500 x 400 gives 200000 m2, and 1000000 /
    // 200000 gives 5 points per m2.
    facts.sourcePoints = 1'000'000;
    facts.residentPoints = 2'500;
    facts.streaming = true;
    facts.width = 500.0;
    facts.height = 400.0;
    facts.minZ = 101.25;
    facts.maxZ = 180.5;
    facts.rasters = 3;
    facts.vectors = 1;
    facts.activeTool = QStringLiteral("CHM");
    facts.hasEditor = true;
    facts.enabledStages = 4;
    facts.completeStages = 4;
    facts.lastRunFinishedMs = 1'000'000;
    // 3 minutes and 59 seconds after the finish: the age is cut to whole minutes, not rounded, so
    // the text says 3.
    facts.nowMs = 1'000'000 + 3 * 60000 + 59000;
    // The whole text is compared, which fixes the order of the lines, the three decimals, the flag
    // printed as 1 and the absence of a final line break.
    EXPECT_EQ(tarvikAIProjectContextText(facts),
              QStringLiteral("LIVE PROJECT:\nFiles=2\nSource points=1000000\nResident display points=2500\nStreaming=1\n"
                             "XY extent width=500.000 m, height=400.000 m\nXY bounding-box area=200000.000 m2\n"
                             "Approximate XY point density from source points / bounding-box area=5.000 points/m2\n"
                             "Z range=101.250 to 180.500 m\nRasters/products=3\nVectors=1\nActive tool=CHM\n"
                             "TarvikFlow stages: 4 enabled, 4 complete, 0 failed, 0 running\n"
                             "The last processing run finished: every enabled stage is complete.\n"
                             "The last run finished about 3 minute(s) ago."));

    // Running comes before finished: an enabled stop button means running even with all four
    // stages complete, and so does a running stage without it. With no stage enabled there is no
    // sentence, although zero of zero complete would otherwise pass for a finished run.
    const struct {
        int enabled, complete, failed, running;
        bool stop;
        const char* sentence; // nullptr: none
    } states[] = {
        {4, 4, 0, 0, false, "The last processing run finished: every enabled stage is complete."},
        {4, 3, 1, 0, false, "The last processing run did not finish: at least one stage failed."},
        {4, 4, 0, 0, true, "Processing is running right now."},
        {4, 1, 0, 1, false, "Processing is running right now."},
        {4, 0, 0, 0, false, "No processing run has completed for the current workflow."},
        {0, 0, 0, 0, false, nullptr},
    };
    for (const auto& s : states) {
        // Fresh facts for each row, so no count carries over from the one before.
        TarvikAIProjectFacts f;
        f.hasEditor = true;
        f.enabledStages = s.enabled;
        f.completeStages = s.complete;
        f.failedStages = s.failed;
        f.runningStages = s.running;
        f.stopEnabled = s.stop;
        const QStringList lines = tarvikAIProjectContextText(f).split('\n');
        ASSERT_GE(lines.size(), 2);
        // The state sentence is the third line when there is one. The exact size also shows that
        // no line about the age of the last run appears, since these rows set no finish time.
        EXPECT_EQ(lines.size(), s.sentence ? 3 : 2);
        if (s.sentence)
            EXPECT_EQ(lines.at(2), QString::fromLatin1(s.sentence));
    }
}
